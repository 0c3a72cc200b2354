/*
 * Compares the printed two-way report with expected text byte for byte, and checks the rule and
 * the out-of-range note on their own. Tables are not filled in by hand: a small parameter text and
 * a case tally go through two_way_table, so the truncated totals and percentages come from the
 * real model code. Output is caught in a file and read back as a string.
 */
#include "report_classic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings.h"
#include "classic_model.h"
#include "test_support.h"

namespace keldo {
namespace {

std::string hyphens(size_t n) { return std::string(n, '-'); }
// Eight hyphens stand under the row codes and eight under each column, so one column takes 16 and
// two take 24.
const std::string kRule1 = hyphens(16) + "|";
const std::string kRule2 = hyphens(24) + "|";

TEST(PrintRule, WritesEightHyphensPerShownColumnAndOneMoreThenABar) {
  const struct {
    int count;
    std::string want;
  } kCases[] = {
      {0, "--------|"},
      {1, hyphens(16) + "|"},
      {2, hyphens(24) + "|"},
      {20, hyphens(168) + "|"},
  };
  // The widest case is 20 columns: 8 * (20 + 1) = 168 hyphens.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    Capture out;
    print_rule(out.file, c.count);
    EXPECT_EQ(out.text(), c.want);
  }
}

struct Cell {
  int row, column;
  double value;  // weighted
};

// The weights that make the fractional cells below: a whole value is that many cases of weight
// 1 (code 0), a fraction one case of the weighting code whose weight it is.
const char kWeights[] =
    "weights\nw 1 2.6\nw 2 0.7\nw 3 0.99\nw 4 1.6\nw 5 0.4\nw 6 3.001\n";

// The two-way table of `cells`, row variable r by column variable c, as two_way_table builds
// it from counted cases; `labels` is a labels section for r and c, or nothing.
TwoWayTable table_of(const std::string& labels, const std::vector<Cell>& cells) {
  TabulationSettings settings;
  // The labels go between the fields and the weights, as a section of their own; an empty string
  // leaves both variables unlabelled.
  read_parameter_text("format\nr 1 2\nc 3 4\nw 5 5\n" + labels + kWeights, &settings);
  CaseTally tally;
  for (const Cell& cell : cells) {
    // A table cell has one slot for each weighting code, and the slot holds a number of cases, not
    // a weight.
    int64_t* slots = tally.cases[cell.row * kTwoWayCodes + cell.column];
    // A whole value such as 3 becomes three cases in slot 0. Only fractions need a weighting code.
    if (cell.value == std::floor(cell.value)) {
      slots[0] += static_cast<int64_t>(cell.value);
      continue;
    }
    // The match is exact, so a fraction in a test must be written just as in kWeights: 2.6 finds
    // code 1 and 3.001 finds code 6.
    int code = 1;
    while (code < kWeightCodes && settings.weights.weights[code] != cell.value) ++code;
    // A value without a weight stops the test here instead of building a different table from the
    // one asked for.
    if (code == kWeightCodes) throw std::runtime_error("no weight " + std::to_string(cell.value));
    slots[code] += 1;
  }
  return two_way_table(make_table_request(settings, 0, 1, /*weighted=*/true), settings, tally);
}

TEST(PrintTwoWay, PrintsEachLayoutWithTruncatedTotalsAndColumnPercentages) {
  const std::string both_labels = "labels\nr 1 young\nc 1 male\nc 2 female\n";
  const std::vector<Cell> example = {{1, 1, 3}, {1, 2, 1}, {2, 1, 2}, {2, 2, 4}};
  // Percentages run down the columns: 3 of 3 + 2 is 60.00 and 1 of 1 + 4 is 20.00.
  const std::string example_rows_plain =
      "\n       1|   3   |   1   | 4\n\t| 60.00 | 20.00 |\n" + kRule2 +
      "\n       2|   2   |   4   | 6\n\t| 40.00 | 80.00 |\n" + kRule2;
  const std::string example_rows_labelled =
      "\nYOUNG   |   3   |   1   | 4\n\t| 60.00 | 20.00 |\n" + kRule2 +
      "\n       2|   2   |   4   | 6\n\t| 40.00 | 80.00 |\n" + kRule2;
  const std::string example_footer = "\n\t    5       5   | 10 CASES\n\n";
  // With no column shown, the rule is still its one leading group of hyphens, and the footer
  // follows it directly.
  const std::string empty = "\t\n--------|\n\t| 0 CASES\n\n";
  const struct {
    const char* name;
    std::string labels;
    std::vector<Cell> cells;
    // The body as printed, without a title. A cell is rounded for display but truncated in the
    // totals: 2.6 prints as 3, adds 2 and is 2.6 / 2 = 130.00 percent. Two cells of 1.6 print as 2
    // each and total 1 + 1 = 2, so each is 80.00 percent. In single precision 3.001 / 4 lies just
    // above 75.025 percent, hence 75.03.
    std::string want;
  } kCases[] = {
      {"plain layout, the worked example", "", example,
       "\t|   1   |   2   \n" + kRule2 + example_rows_plain + example_footer},
      {"two-label layout", both_labels, example,
       "\tMALE    FEMALE  \n" + kRule2 + example_rows_labelled + example_footer},
      {"row-label layout", "labels\nr 1 young\n", example,
       "\t       1       2\n" + kRule2 + example_rows_labelled + example_footer},
      {"column-label layout", "labels\nc 1 male\nc 2 female\n", example,
       "\tMALE    FEMALE  \n" + kRule2 + example_rows_plain + example_footer},
      {"no case", "", {}, empty},
      {"every cell below 1", both_labels, {{1, 1, 0.7}, {2, 3, 0.99}}, empty},
      {"a cell of 2.6 prints 3 and adds 2",
       "",
       {{1, 1, 2.6}},
       "\t|   1   \n" + kRule1 + "\n       1|   3   | 2\n\t|130.00 |\n" + kRule1 +
           "\n\t    2   | 2 CASES\n\n"},
      {"two cells of 1.6 make a column of 2",
       "",
       {{1, 1, 1.6}, {2, 1, 1.6}},
       "\t|   1   \n" + kRule1 + "\n       1|   2   | 1\n\t| 80.00 |\n" + kRule1 +
           "\n       2|   2   | 1\n\t| 80.00 |\n" + kRule1 + "\n\t    2   | 2 CASES\n\n"},
      {"a counted row and a column whose totals are 0 are left out",
       "",
       {{1, 1, 3}, {2, 1, 0.4}, {2, 3, 0.4}},
       "\t|   1   \n" + kRule1 + "\n       1|   3   | 3\n\t|100.00 |\n" + kRule1 +
           "\n\t    3   | 3 CASES\n\n"},
      {"code 0 first, zero cells printed",
       "",
       {{0, 0, 5}, {1, 1, 1}},
       "\t|   0   |   1   \n" + kRule2 + "\n       0|   5   |   0   | 5\n\t|100.00 |  0.00 |\n" +
           kRule2 + "\n       1|   0   |   1   | 1\n\t|  0.00 |100.00 |\n" + kRule2 +
           "\n\t    5       1   | 6 CASES\n\n"},
      {"long labels pushed right, codes 10 to 19 as numbers",
       "labels\nr 1 youngster\nc 2 female\n",
       {{1, 2, 1}, {12, 2, 1}, {1, 15, 2}},
       "\tFEMALE        15\n" + kRule2 + "\nYOUNGSTER|   1   |   2   | 3\n\t| 50.00 |100.00 |\n" +
           kRule2 + "\n      12|   1   |   0   | 1\n\t| 50.00 |  0.00 |\n" + kRule2 +
           "\n\t    2       2   | 4 CASES\n\n"},
      {"percentages are kept in single precision",
       "",
       {{1, 1, 3.001}, {2, 1, 1}},
       "\t|   1   \n" + kRule1 + "\n       1|   3   | 3\n\t| 75.03 |\n" + kRule1 +
           "\n       2|   1   | 1\n\t| 25.00 |\n" + kRule1 + "\n\t    4   | 4 CASES\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Capture out;
    print_two_way(out.file, table_of(c.labels, c.cells));
    EXPECT_EQ(out.text(), c.want);
  }
}

TEST(PrintTwoWay, ShowsAllTwentyColumnsUnderARuleOf168Hyphens) {
  std::vector<Cell> cells;
  // One case in each column of row 3, so every column is shown and each is 100 percent of itself.
  for (int j = 0; j < kTwoWayCodes; ++j) cells.push_back({3, j, 1});
  Capture out;
  print_two_way(out.file, table_of("", cells));
  const std::string text = out.text();
  std::string rule(1, '\n');
  rule.append(hyphens(168)).append("|\n");
  // The rule begins with a line break, so finding it at the first line break proves that it comes
  // straight after the header.
  EXPECT_EQ(text.find(rule), text.find('\n'));
  EXPECT_NE(text.find("|  19   \n"), std::string::npos);
  EXPECT_NE(text.find(rule + "       3|   1   |   1   |"), std::string::npos);
  EXPECT_NE(text.find("|   1   | 20\n\t|100.00 |100.00 |"), std::string::npos);
  EXPECT_TRUE(text.ends_with("    1   | 20 CASES\n\n"));
}

TEST(PrintOutOfRangeNote, FlushesTheTableFirstAndSaysNothingWithoutSuchCases) {
  const ScratchFile out_file(""), err_file("");
  FILE* out = std::fopen(out_file.path().c_str(), "w");
  FILE* err = std::fopen(err_file.path().c_str(), "w");
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  std::fputs("the table\n", out);
  // With no cases the function returns before it writes, so the error file must still be at
  // position 0 after a flush.
  print_out_of_range_note(out, err, 0, kOneWayCodes - 1);
  std::fflush(err);
  EXPECT_EQ(std::ftell(err), 0) << "a note without cases";

  // With both streams on one terminal, the note must come after the table.
  print_out_of_range_note(out, err, 3, kTwoWayCodes - 1);
  // The file is read while `out` is still open. Closing it first would flush the text and hide a
  // missing flush in the function.
  const int fd = out_file.open_descriptor();
  char shown[32] = {};
  // "the table" and its line break are 10 bytes; the array's last byte stays zero as the
  // terminator.
  EXPECT_EQ(::read(fd, shown, sizeof shown - 1), 10) << "the table was not flushed first";
  ::close(fd);
  // Closing `err` writes out its buffer, so the note can be read below.
  std::fclose(out);
  std::fclose(err);

  const int err_fd = err_file.open_descriptor();
  char note[128] = {};
  ASSERT_GT(::read(err_fd, note, sizeof note - 1), 0);
  ::close(err_fd);
  // The last code passed was kTwoWayCodes - 1, or 19, and without option mode the wording is in
  // capitals.
  EXPECT_STREQ(note, "\n3 CASES WITH CODES OUTSIDE 0 TO 19 WERE NOT COUNTED\n");
}

}  // namespace
}  // namespace keldo
