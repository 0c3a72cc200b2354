/*
 * Tests the path from parameter text and raw records to the printed classic reports. The helpers
 * parse the settings, count one table over a source, build its table value and capture both output
 * streams, and expect_report_on_every_path repeats that for files and pipes with varied block
 * sizes, and for files with varied thread counts too. Fixed cases compare the output with literal
 * text. Generated data is checked against counts worked out record by record, or against the
 * report from a pipe.
 */
#include "classic_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "count.h"
#include "fields.h"
#include "records.h"
#include "report_classic.h"
#include "settings.h"
#include "source.h"
#include "test_support.h"

namespace keldo {
namespace {

// The first variable of a name, as the parameter reader finds it.
TableVariable named_variable(const TabulationSettings& settings, const std::string& name) {
  // A misspelt name in a test throws here, before a negative index can reach table_variable.
  const int index = find_variable(settings, name);
  if (index < 0) throw std::runtime_error("no variable " + name);
  return table_variable(settings, index);
}

// The request the driver would build; no `column` asks for a one-way table.
TableRequest make_request(const TabulationSettings& settings, const std::string& row,
                          const std::optional<std::string>& column, bool weighted) {
  return make_table_request(
      settings, named_variable(settings, row).index,
      column ? std::optional<int>(named_variable(settings, *column).index) : std::nullopt,
      weighted);
}

// The classic tally of the request's table over `source`, counted for the classic reports (only
// their codes, `classic_codes_only`) or for those of every code; closes the source.
CaseTally classic_count(const TableRequest& request, const TabulationSettings& settings,
                        DataSource source, const ScanOptions& options,
                        bool classic_codes_only = true) {
  // The plan holds a single table, so its counts are at index 0 below.
  CountPlan plan;
  plan.tables = {request};
  plan.classic_codes_only = classic_codes_only;
  const RunCounts counts = count_run(plan, settings, &source, options);
  close_source(&source);
  CaseTally tally;
  // No sums are asked for, so the places argument of 0 has no effect; these tests weight by slot
  // and not by a weight field.
  classic_tally(counts.tables[0], request.column.has_value(), 0, &tally);
  return tally;
}

// The two streams are kept apart, so that a note printed on the wrong one makes a test fail.
struct Report {
  std::string out, err;
  bool operator==(const Report& other) const { return out == other.out && err == other.err; }
};

// Tabulates over `source` and prints the report as the driver does: the table on standard
// output, the note on the cases outside the table on standard error.
Report tabulate(const TabulationSettings& settings, const std::string& row,
                const std::optional<std::string>& column, bool weighted, DataSource source,
                const ScanOptions& options) {
  // Each call captures into its own pair of streams, so reports from different scan paths cannot
  // mix.
  Capture out, err;
  const TableRequest request = make_request(settings, row, column, weighted);
  // The source is moved into the count and used up by it, so a caller has to pass a new one for
  // each report. The last argument of the note is the highest code the table can show, 19 or 99,
  // which the note's text repeats.
  if (column) {
    const TwoWayTable table = two_way_table(
        request, settings, classic_count(request, settings, std::move(source), options));
    print_two_way_report(out.file, table);
    print_out_of_range_note(out.file, err.file, table.tally.out_of_range, kTwoWayCodes - 1);
  } else {
    const OneWayTable table = one_way_table(
        request, settings, classic_count(request, settings, std::move(source), options));
    print_one_way(out.file, table);
    print_out_of_range_note(out.file, err.file, table.tally.out_of_range, kOneWayCodes - 1);
  }
  return {out.text(), err.text()};
}

// The ways of scanning a regular file: the default, and each thread count with ranges as small
// as a byte and two of the block sizes, so that every block size meets several thread counts.
std::vector<ScanOptions> all_file_options() {
  static const int kThreads[] = {1, 2, 3, 7, 16};
  static const size_t kBlockSizes[] = {1, 7, 64, 300, kDefaultBlockSize};
  std::vector<ScanOptions> all;
  all.push_back(ScanOptions{});
  // Steps 0 and 2 give each thread count two block sizes: 1 thread gets 1 and 64, 2 get 7 and 300,
  // 3 get 64 and the default, 7 get 300 and 1, and 16 get the default and 7. With the default
  // options in front that makes 11 ways. The modulo wraps the index, so both arrays must keep five
  // entries.
  for (int i = 0; i < 5; ++i)
    for (const int step : {0, 2}) {
      ScanOptions options;
      options.threads = kThreads[i];
      options.min_range_bytes = 1;
      options.block_size = kBlockSizes[(i + step) % 5];
      all.push_back(options);
    }
  return all;
}

// Names the options in a failure message, since the same check runs under many of them.
std::string describe(const ScanOptions& options) {
  return "threads " + std::to_string(options.threads) + ", min range " +
         std::to_string(options.min_range_bytes) + ", block " + std::to_string(options.block_size);
}

// Runs one table over `data` by every scan path and checks each report against `want`.
void expect_report_on_every_path(const TabulationSettings& settings, const std::string& row,
                                 const std::optional<std::string>& column, bool weighted,
                                 const std::string& data, const Report& want) {
  // The file is written once and stays in place for the whole function, and each set of options
  // opens a new source on it.
  const ScratchFile file(data);
  for (const ScanOptions& options : all_file_options()) {
    SCOPED_TRACE(describe(options));
    const Report got = tabulate(settings, row, column, weighted, file.source(), options);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
  }
  // What has been read from a pipe is gone, so each block size needs its own feed of the data.
  // Only the block size varies here, and the thread count stays at its default.
  for (const size_t block_size : {size_t{1}, size_t{7}, kDefaultBlockSize}) {
    SCOPED_TRACE("pipe, block " + std::to_string(block_size));
    ScanOptions options;
    options.block_size = block_size;
    PipeFeed feed(data);
    const Report got = tabulate(settings, row, column, weighted, feed.source(), options);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
  }
}

// Goes through the real parameter reader, so a test states its settings in the same text form a
// user writes.
TabulationSettings settings_of(std::string_view text) {
  TabulationSettings settings;
  read_parameter_text(text, &settings);
  return settings;
}

std::string hyphens(size_t n) { return std::string(n, '-'); }
// The rule below a two-way table with two columns: 8 hyphens for the row labels and 8 for each
// column. The cases without records expect the 8 for the labels alone.
const std::string kRule2 = hyphens(24) + "|";

// The comparisons are exact, with no tolerance. 16,777,217 is 2^24 + 1, the first whole number
// that single precision cannot hold, and 5,000,000,001 does not fit in 32 bits. The slots must be
// added from the lowest up, because (0.1 + 0.2) + 0.3 and 0.1 + (0.2 + 0.3) differ in the last
// bit.
TEST(WeightedCount, AddsWholeCountsTimesWeightsExactly) {
  const struct {
    const char* name;
    std::vector<std::pair<int, int64_t>> cases;   // slot, cases
    std::vector<std::pair<int, double>> weights;  // slot, weight; others 1.0
    double want;
  } kCases[] = {
      {"ten cases of 0.3", {{3, 10}}, {{3, 0.3}}, 3.0},
      {"ten cases of 0.9", {{1, 10}}, {{1, 0.9}}, 9.0},
      {"above 16,777,216", {{0, 16777217}}, {}, 16777217.0},
      {"above 2^32, in the others' slot", {{kWeightCodes, int64_t{5000000001}}}, {}, 5000000001.0},
      {"slots added in order",
       {{0, 1}, {1, 1}, {2, 1}},
       {{0, 0.1}, {1, 0.2}, {2, 0.3}},
       (0.1 + 0.2) + 0.3},
      {"nothing", {}, {}, 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int64_t cases[kWeightSlots] = {};
    double weights[kWeightSlots];
    // Slots that a case does not name weigh 1.0 and hold no cases.
    for (double& w : weights) w = 1.0;
    for (const auto& [slot, n] : c.cases) cases[slot] = n;
    for (const auto& [slot, w] : c.weights) weights[slot] = w;
    EXPECT_EQ(weighted_count(cases, weights), c.want);
  }
}

// Slot 1 takes its 0.5 and slot 3 its 10, but the 12 given for code 2 is not applied and slot 2
// stays at 1.0. Codes without a weight also stay at 1.0.
TEST(SlotWeights, AppliesTheWeightRuleOnlyInAWeightedRun) {
  const TabulationSettings settings =
      settings_of("format\nw 1 1\nweights\nw 1 0.5\nw 2 12\nw 3 10\n");
  double weights[kWeightSlots];
  slot_weights(settings, /*weighted=*/true, weights);
  const double want[kWeightSlots] = {1.0, 0.5, 1.0, 10.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  for (int slot = 0; slot < kWeightSlots; ++slot) EXPECT_EQ(weights[slot], want[slot]) << slot;
  // The same array is used again, so this call must overwrite the 0.5 and the 10 left by the
  // weighted one.
  slot_weights(settings, /*weighted=*/false, weights);
  for (int slot = 0; slot < kWeightSlots; ++slot) EXPECT_EQ(weights[slot], 1.0) << slot;
}

// Records with CR LF, a field blank, a missing code, a code outside the table (once passing the
// condition and once failing it), a line of 300 characters and a line with carriage returns
// inside; then either a Ctrl-Z inside the last line (with cases after it that must not count) or
// a last line without a line feed.
const std::string kDataBody = " 110\r\n 129\n 22 \n99 0\n    \n-311\n-319\n15 2\n 110" +
                              std::string(296, ' ') + "\n 2\r2\r0\r\n";
// The literal is split after the escape because a hexadecimal escape takes in every hex digit that
// follows: written as one, the 0 would become part of the character. The constant is built from
// kDataBody, which must stay defined above it, as constants like these are initialized in the
// order of the file.
const std::string kDataCtrlZ = kDataBody +
                               " 31\x1a"
                               "0\n 110\n 110\n 22 \n";
// Ends in the same code 3 as the Ctrl-Z data, so both can share their expected reports.
const std::string kDataNoLineFeed = kDataBody + " 310";
// Code 99 of a is missing, only cases with f below 5 pass, and the weights are 0.5 for w = 1 and
// 2.5 for w = 2. A blank w leaves the case at weight 1.0.
const char kParameters[] =
    "format\na 1 2\nw 3 3\nf 4 4\nweights\nw 1 0.5\nw 2 2.5\nmissing\na 99\nif f < 5\n";
const std::string kPlainHeader = "\n\nValue\t\tCount\t\tPercentage\n" + hyphens(41);
const std::string kLabelledHeader = "\n\nLabel\tValue\t\tCount\t\tPercentage\n" + hyphens(51);
const std::string kOneWayNote = "\n1 CASES WITH CODES OUTSIDE 0 TO 99 WERE NOT COUNTED\n";

// Each case is checked on standard output and standard error over files and pipes. The layout with
// a label column is expected as soon as the variable has a label, even for codes that have none.
TEST(TabulateOneWay, GivesTheSameReportOnEveryScanPath) {
  // The counts 1.0, 5.0, 0.5 and 1.0 add up to 7.5, and the shares are taken from that: 5.0 / 7.5
  // is 66.667. The last line shows the total without decimals, as 8.
  const std::string weighted_out = "\n\tWEIGHTED TABLE FOR A" + kPlainHeader +
                                   "\n1\t\t1.0\t\t13.333\n2\t\t5.0\t\t66.667\n3\t\t0.5\t\t6.667"
                                   "\n15\t\t1.0\t\t13.333\n\t-----------------\n\t\t8       \n";
  const std::string unweighted_out = "\n\tTABLE FOR A" + kPlainHeader +
                                     "\n1\t\t2.0\t\t33.333\n2\t\t2.0\t\t33.333\n3\t\t1.0\t\t16.667"
                                     "\n15\t\t1.0\t\t16.667\n\t-----------------\n\t\t6       \n";
  const std::string empty_out =
      "\n\tTABLE FOR V" + kPlainHeader + "\n\t-----------------\n\t\t0       \n";
  // In the weighted labelled case the counts are 2.4 and 1.0, so the shares are of 3.4 (70.588 and
  // 29.412) although the counts print as 2 and 1. The code -1 in the missing-value case is
  // expected to bring no note, unlike the -3 in the shared data, which counts as outside.
  const struct {
    const char* name;
    std::string parameters;
    std::string data;
    bool weighted;
    Report want;
  } kCases[] = {
      {"weighted, missing value, condition on another variable, Ctrl-Z",
       kParameters,
       kDataCtrlZ,
       true,
       {weighted_out, kOneWayNote}},
      {"the same, last line without line feed",
       kParameters,
       kDataNoLineFeed,
       true,
       {weighted_out, kOneWayNote}},
      {"unweighted", kParameters, kDataCtrlZ, false, {unweighted_out, kOneWayNote}},
      {"labelled layout",
       "format\nv 1 2\nlabels\nv 1 young\nv 2 grandparents\n",
       " 0\n 1\n 1\n 2\n 3\n10\n",
       false,
       {"\n\tTABLE FOR V" + kLabelledHeader +
            "\n\t   0\t\t1  \t\t16.667\nYOUNG      1\t\t2  \t\t33.333"
            "\nGRANDPARENTS 2\t\t1  \t\t16.667\n\t   3\t\t1  \t\t16.667\n\t   10\t\t1  \t\t16.667"
            "\n\t\t-----------------\n\t\t\t6       \n",
        ""}},
      {"labelled layout, weighted",
       "format\nv 1 1\nw 2 2\nlabels\nv 1 one\nweights\nw 1 2.4\n",
       "11\n2 \n",
       true,
       {"\n\tWEIGHTED TABLE FOR V" + kLabelledHeader +
            "\nONE        1\t\t2  \t\t70.588\n\t   2\t\t1  \t\t29.412"
            "\n\t\t-----------------\n\t\t\t3       \n",
        ""}},
      {"no records", "format\nv 1 2\n", "", false, {empty_out, ""}},
      {"an unrecognised operator passes no case",
       "format\nv 1 2\nif v eq 1\n",
       " 1\n 2\n",
       false,
       {empty_out, ""}},
      {"condition on the table's variable after the missing values",
       "format\nv 1 2\nmissing\nv 2\nif v <= 2\n",
       " 1\n 2\n 3\n-1\n  \n",
       false,
       {"\n\tTABLE FOR V" + kPlainHeader +
            "\n1\t\t1.0\t\t100.000\n\t-----------------\n\t\t1       \n",
        ""}},
      {"a code above 99",
       "format\nv 1 3\n",
       "100\n 99\n",
       false,
       {"\n\tTABLE FOR V" + kPlainHeader +
            "\n99\t\t1.0\t\t100.000\n\t-----------------\n\t\t1       \n",
        kOneWayNote}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TabulationSettings settings = settings_of(c.parameters);
    // The table is made of the first variable in the format section, so the order there matters in
    // each case.
    const std::string row = settings.variables[0].name;
    expect_report_on_every_path(settings, row, std::nullopt, c.weighted, c.data, c.want);
  }
}

// Shares run down the columns, while the number at the end of each row is the row's total.
TEST(TabulateTwoWay, GivesTheSameReportOnEveryScanPath) {
  const std::string note = "\n1 CASES WITH CODES OUTSIDE 0 TO 19 WERE NOT COUNTED\n";
  // Column 1 holds 2 and 1 cases, so its shares are 66.67 and 33.33 of 3.
  const std::string unweighted_out =
      "\nTABLE OF A (ROW) AND W (COLUMN)\n\n\t|   1   |   2   \n" + kRule2 +
      "\n       1|   2   |   0   | 2\n\t| 66.67 |  0.00 |\n" + kRule2 +
      "\n       2|   0   |   1   | 1\n\t|  0.00 |100.00 |\n" + kRule2 +
      "\n       3|   1   |   0   | 1\n\t| 33.33 |  0.00 |\n" + kRule2 +
      "\n\t    3       1   | 4 CASES\n\n";
  // Row 3 has a single case of weight 0.5, which is cut to 0, so the row is not shown. The cell of
  // row 2 is 2.5 and its column total is 2, which gives the 125.00.
  const std::string weighted_out =
      "\nWEIGHTED TABLE OF A (ROW) AND W (COLUMN)\n\n\t|   1   |   2   \n" + kRule2 +
      "\n       1|   1   |   0   | 1\n\t|100.00 |  0.00 |\n" + kRule2 +
      "\n       2|   0   |   2   | 2\n\t|  0.00 |125.00 |\n" + kRule2 +
      "\n\t    1       2   | 3 CASES\n\n";
  // In the last case the column codes 20 and -5 are the two outside; code 20 is the first one past
  // the end of a two-way table. The case without records checks that the frame is still printed
  // when no row or column is shown.
  const struct {
    const char* name;
    std::string parameters;
    std::string row, column;
    std::string data;
    bool weighted;
    Report want;
  } kCases[] = {
      {"condition on a third variable, Ctrl-Z",
       kParameters,
       "a",
       "w",
       kDataCtrlZ,
       false,
       {unweighted_out, note}},
      {"the same, last line without line feed",
       kParameters,
       "a",
       "w",
       kDataNoLineFeed,
       false,
       {unweighted_out, note}},
      {"weighted: a counted row whose cells are below 1 is left out",
       kParameters,
       "a",
       "w",
       kDataCtrlZ,
       true,
       {weighted_out, note}},
      {"no records",
       "format\nv 1 2\n",
       "v",
       "v",
       "",
       false,
       {"\nTABLE OF V (ROW) AND V (COLUMN)\n\n\t\n--------|\n\t| 0 CASES\n\n", ""}},
      {"one variable twice, the condition on it",
       "format\nv 1 2\nif v <> 2\n",
       "v",
       "v",
       " 1\n 1\n 2\n 3\n",
       false,
       {"\nTABLE OF V (ROW) AND V (COLUMN)\n\n\t|   1   |   3   \n" + kRule2 +
            "\n       1|   2   |   0   | 2\n\t|100.00 |  0.00 |\n" + kRule2 +
            "\n       3|   0   |   1   | 1\n\t|  0.00 |100.00 |\n" + kRule2 +
            "\n\t    2       1   | 3 CASES\n\n",
        ""}},
      {"row labels, column codes outside 0 to 19",
       "format\nr 1 1\nc 2 3\nlabels\nr 1 one\n",
       "r",
       "c",
       "1 1\n120\n2-5\n2 3\n",
       false,
       {"\nTABLE OF R (ROW) AND C (COLUMN)\n\n\t       1       3\n" + kRule2 +
            "\nONE     |   1   |   0   | 1\n\t|100.00 |  0.00 |\n" + kRule2 +
            "\n       2|   0   |   1   | 1\n\t|  0.00 |100.00 |\n" + kRule2 +
            "\n\t    1       1   | 2 CASES\n\n",
        "\n2 CASES WITH CODES OUTSIDE 0 TO 19 WERE NOT COUNTED\n"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TabulationSettings settings = settings_of(c.parameters);
    expect_report_on_every_path(settings, c.row, c.column, c.weighted, c.data, c.want);
  }
}

// Generated data: two-column codes, blanks, junk, NUL characters, carriage returns, long lines,
// and sometimes a Ctrl-Z with more cases after it.
std::string random_data(std::mt19937* rng) {
  // The generator is passed by pointer, so its state moves on and each round gets different data.
  std::uniform_int_distribution<int> percent(0, 99);
  std::string data;
  const int lines = std::uniform_int_distribution<int>(0, 3000)(*rng);
  // Half of the data sets draw a place for the Ctrl-Z. A place equal to the number of lines is not
  // reached by the loop, and neither is -1, so both leave the data without one.
  const int ctrl_z_at =
      percent(*rng) < 50 ? std::uniform_int_distribution<int>(0, lines)(*rng) : -1;
  // The written NUL is the 14th character, so the indexes 0 to 13 drawn below include it and leave
  // out the terminator that the compiler adds.
  static const char kCodes[] = "0123456789 -x\0";
  for (int i = 0; i < lines; ++i) {
    if (i == ctrl_z_at) data += kCtrlZ;
    const int kind = percent(*rng);
    // About 3 lines in 100 are long, from 250 to 600 characters, and so can span many small
    // blocks. One kind in three of these is full of the digit 1 and the others are blank.
    if (kind < 3) {
      data += std::string(static_cast<size_t>(std::uniform_int_distribution<int>(250, 600)(*rng)),
                          kind == 0 ? '1' : ' ');
    } else {
      // Five characters cover the one-digit and two-digit fields of the settings used with this
      // data. A stray carriage return may follow each of them.
      for (int k = 0; k < 5; ++k) {
        data += kCodes[std::uniform_int_distribution<int>(0, 13)(*rng)];
        if (percent(*rng) < 3) data += '\r';
      }
    }
    // About 3 lines in 100 get no line end and run on into the next one, so records of uneven
    // length also occur.
    if (percent(*rng) < 97) data += percent(*rng) < 20 ? "\r\n" : "\n";
  }
  return data;
}

// Parallel and block-wise counting must agree with a plain loop over the records. The settings
// have no weights or conditions, so only the reading of records and fields and the sorting into
// cells are tested.
TEST(CountCases, CountsWhatTheReferenceReaderGivesOnEveryScanPath) {
  const TabulationSettings settings = settings_of("format\nr 1 2\nc 3 3\nw 4 4\nf 5 5\n");
  // A fixed seed gives the same data on each run of a given build. The expected counts are
  // computed from that data, so the seed can be changed freely.
  std::mt19937 rng(7031);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string data = random_data(&rng);

    // The counts worked out record by record with the reference reader and field_code.
    CaseTally one_way_want, two_way_want;
    TextSource text = memory_source(data);
    RecordBuffer record;
    while (next_record(&text, &record)) {
      // The format section numbers columns from 1 and field_code takes them from 0, so r in
      // columns 1 to 2 is read as 0 to 1, and c in column 3 as 2 to 2. A change to one has to be
      // made in the other.
      const int16_t row = field_code(record.text, record.length, 0, 1);
      const int16_t column = field_code(record.text, record.length, 2, 2);
      // A code of -1 stands for a field without a usable number: the case is dropped and not
      // counted as outside. Other negative codes are outside.
      if (row != -1) {
        if (row >= 0 && row < kOneWayCodes)
          ++one_way_want.cases[row][0];
        else
          ++one_way_want.out_of_range;
      }
      // A two-way case needs both codes. This test precedes the range check, so a blank column
      // next to a row of 50 adds nothing to the outside cases.
      if (row == -1 || column == -1) continue;
      if (row < 0 || row >= kTwoWayCodes || column < 0 || column >= kTwoWayCodes) {
        ++two_way_want.out_of_range;
        continue;
      }
      // An unweighted count puts its cases in slot 0.
      ++two_way_want.cases[row * kTwoWayCodes + column][0];
    }

    const ScratchFile file(data);
    for (const ScanOptions& options : all_file_options()) {
      if (options.block_size == 1) continue;  // a byte per read: too slow for this much data
      SCOPED_TRACE(describe(options));
      for (const bool two_way : {false, true}) {
        const CaseTally& want = two_way ? two_way_want : one_way_want;
        const TableRequest request = make_request(
            settings, "r", two_way ? std::optional<std::string>("c") : std::nullopt, false);
        // Counted for the classic reports alone, and with every code.
        for (const bool classic_codes_only : {true, false}) {
          const CaseTally got =
              classic_count(request, settings, file.source(), options, classic_codes_only);
          EXPECT_EQ(got.out_of_range, want.out_of_range) << "two-way " << two_way;
          // The whole array is compared for one-way tables too, so a case that strayed into a cell
          // past 99 or into another slot would be found. ASSERT_EQ ends the test at the first
          // difference, where going on could report thousands.
          for (int cell = 0; cell < kTwoWayCodes * kTwoWayCodes; ++cell)
            for (int slot = 0; slot < kWeightSlots; ++slot)
              ASSERT_EQ(got.cases[cell][slot], want.cases[cell][slot])
                  << "two-way " << two_way << ", cell " << cell << ", slot " << slot
                  << ", classic codes only " << classic_codes_only;
        }
      }
    }
  }
}

// There is no expected text here: the test shows that the scan paths agree with one another, not
// that the report is right. Weights of 0.3 and 0.9 have no exact binary form, so a result that
// depended on how threads split the cases could show up as a difference.
TEST(Tabulate, WeightedFilteredReportsAgreeOnEveryScanPath) {
  const TabulationSettings settings = settings_of(
      "format\nr 1 2\nc 3 3\nw 4 4\nf 5 5\nweights\nw 1 0.3\nw 2 0.9\nw 3 2.5\nmissing\nr 7\n"
      "if f > 2\n");
  std::mt19937 rng(5);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string data = random_data(&rng);
    const ScratchFile file(data);
    for (const bool two_way : {false, true}) {
      SCOPED_TRACE(two_way ? "two-way" : "one-way");
      const std::optional<std::string> column =
          two_way ? std::optional<std::string>("c") : std::nullopt;
      // The report read from a pipe with default options is the yardstick, and it is made once for
      // each kind of table.
      Report serial;
      {
        PipeFeed feed(data);
        serial = tabulate(settings, "r", column, true, feed.source(), ScanOptions{});
      }
      for (const ScanOptions& options : all_file_options()) {
        // One-byte reads are left out here as well, because of the size of the data.
        if (options.block_size == 1) continue;
        SCOPED_TRACE(describe(options));
        // Compares both streams at once through Report's operator==.
        EXPECT_EQ(tabulate(settings, "r", column, true, file.source(), options), serial);
      }
    }
  }
}

}  // namespace
}  // namespace keldo
