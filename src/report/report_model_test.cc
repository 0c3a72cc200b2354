/*
 * Checks that the tables, shares and statistics of a report follow from a run's counts, and also
 * checks JSON string escaping and label lookup. Some tests build a CodeTable by hand for
 * two_way_statistics; others fill a RunCounts by hand, or count generated records with count_run,
 * and have make_report or make_code_tables turn it into tables. Settings come from a short
 * parameter text, and table requests then name a variable by its index in the format section, from
 * 0. The tests share no state, and the settings are declared before the tables because labels
 * point into them.
 */
#include "report_model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fatal.h"
#include "fields.h"
#include "report_json.h"
#include "settings.h"
#include "tables.h"
#include "test_support.h"
#include "weight_field.h"

namespace keldo {
namespace {

// A two-way table of whole counts by row and column code, without labels.
CodeTable two_way_of(const std::vector<std::vector<double>>& counts, bool weighted) {
  // The indices of `counts` serve as the codes, which leaves rows, columns and cells in code
  // order. There must be at least one row, and no row may be longer than the first, which sizes
  // the column totals.
  CodeTable table;
  table.column = TableVariable();
  table.weighted = weighted;
  std::vector<double> columns(counts[0].size());
  for (size_t i = 0; i < counts.size(); ++i) {
    double row = 0;
    for (size_t j = 0; j < counts[i].size(); ++j) {
      row += counts[i][j];
      columns[j] += counts[i][j];
      // A weighted table's case counts are unlike its weighted counts: the statistics must
      // use the weighted ones.
      const int64_t cases = weighted ? 1 : static_cast<int64_t>(counts[i][j]);
      // A zero count makes no cell, as in a real table, where cells without cases are absent.
      if (counts[i][j] != 0)
        table.cells.push_back({static_cast<int>(i), static_cast<int>(j), cases, counts[i][j]});
    }
    // The row's cases stay 0 here and are filled in below for an unweighted table. A row that sums
    // to 0 is left out, so codes may have gaps.
    if (row != 0) table.rows.push_back({static_cast<int>(i), 0, row, nullptr});
    table.weighted_total += row;
  }
  // Column totals are complete once all rows are read. For {5, 0, 0, 3} and {0, 7, 0, 1} they are
  // 5, 7, 0 and 4, so column 2 is left out and the codes are 0, 1 and 3.
  for (size_t j = 0; j < columns.size(); ++j)
    if (columns[j] != 0) table.columns.push_back({static_cast<int>(j), 0, columns[j], nullptr});
  for (const CellCount& cell : table.cells) table.counted += cell.cases;
  // In a weighted table the rows and columns keep 0 cases, so statistics that read cases instead
  // of weighted totals would not match the expected values.
  if (!weighted) {
    for (CodeCount& r : table.rows) r.cases = static_cast<int64_t>(r.weighted);
    for (CodeCount& c : table.columns) c.cases = static_cast<int64_t>(c.weighted);
  }
  return table;
}

// The second and third cases hold the same counts, unweighted and weighted, and must give the same
// numbers. There the empty column does not count towards the degrees of freedom: (2 - 1) x (3 - 1)
// = 2.
TEST(TwoWayStatistics, MatchesReferenceValues) {
  // Reference values computed apart (scipy.stats.chi2_contingency without correction).
  const struct {
    const char* name;
    std::vector<std::vector<double>> counts;
    bool weighted;
    bool has_df;
    double chi_square, chi_p, lr, lr_p;
    int64_t df;
    double min_expected;
    int64_t below_5;
  } kCases[] = {
      {"2 x 2", {{10, 20}, {30, 40}}, false, true, 0.7936507936507936, 0.37299848361348686,
       0.8043486460964835, 0.36979636792989645, 1, 12.0, 0},
      {"empty cells and an empty column", {{5, 0, 0, 3}, {0, 7, 0, 1}}, false, true, 13.0,
       0.0015034391929775717, 17.68202862096778, 0.00014467592592592608, 2, 2.0, 6},
      {"weighted: from the weighted counts", {{5, 0, 0, 3}, {0, 7, 0, 1}}, true, true, 13.0,
       0.0015034391929775717, 17.68202862096778, 0.00014467592592592608, 2, 2.0, 6},
      {"one row: no degree of freedom", {{4, 6}}, false, false, 0, 0, 0, 0, 0, 4.0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TableStatistics s = two_way_statistics(two_way_of(c.counts, c.weighted));
    EXPECT_EQ(s.from_weighted, c.weighted);
    EXPECT_TRUE(s.has_expected);
    // An expected count is row total x column total / grand total, also for cells without cases.
    // In the second table the smallest is 8 x 4 / 16 = 2, and all six (2.5, 3.5 and 2 in both
    // rows) are below 5.
    EXPECT_DOUBLE_EQ(s.min_expected, c.min_expected);
    EXPECT_EQ(s.expected_below_5, c.below_5);
    ASSERT_EQ(s.has_df, c.has_df);
    // With one row the tests are not given, but the expected counts above still are: 4 and 6, one
    // of them below 5.
    if (!c.has_df) continue;
    EXPECT_EQ(s.df, c.df);
    // The tolerance is relative for the statistics, whose size varies with the table, and absolute
    // for the probabilities, which lie between 0 and 1.
    EXPECT_NEAR(s.chi_square, c.chi_square, 1e-12 * c.chi_square);
    EXPECT_NEAR(s.chi_square_p, c.chi_p, 1e-12);
    EXPECT_NEAR(s.likelihood_ratio, c.lr, 1e-12 * c.lr);
    EXPECT_NEAR(s.likelihood_ratio_p, c.lr_p, 1e-12);
    const double rows = static_cast<double>(c.counts.size());
    // Cramer's V divides by the smaller of rows - 1 and columns - 1. Using rows - 1 is enough here
    // because no table that gets this far has more rows than columns with cases. For the second
    // table it is the root of 13 / (16 x 1), about 0.901.
    EXPECT_NEAR(s.cramers_v, std::sqrt(c.chi_square / (two_way_of(c.counts, c.weighted).weighted_total * (rows - 1))), 1e-12);
  }
  // A table without rows, columns or cells must give neither tests nor expected counts, rather
  // than divide by a total of 0.
  const TableStatistics empty = two_way_statistics(CodeTable());
  EXPECT_FALSE(empty.has_df);
  EXPECT_FALSE(empty.has_expected);
}

// Weighted by a field, the tests see the weighted counts scaled to the cases counted: ten times
// the counts above, over as many cases as those counts, give the statistics of those counts.
TEST(TwoWayStatistics, OfAWeightFieldAreThoseOfTheWeightsNormalisedToTheCasesCounted) {
  // The weighted total is 160 and the cases counted are set to 16 below, so the scale is 16 / 160
  // = 0.1 and 50, 30, 70 and 10 become 5, 3, 7 and 1.
  CodeTable table = two_way_of({{50, 0, 0, 30}, {0, 70, 0, 10}}, true);
  // Places of 0 or more mark the table as weighted by a field; setting them back to -1 further
  // down is what turns the scaling off.
  table.weight_places = 2;
  table.counted = 16;
  const TableStatistics s = two_way_statistics(table);
  EXPECT_EQ(s.normalised_to, 16);
  EXPECT_TRUE(s.from_weighted);
  EXPECT_NEAR(s.chi_square, 13.0, 1e-12 * 13.0);
  EXPECT_NEAR(s.chi_square_p, 0.0015034391929775717, 1e-12);
  EXPECT_NEAR(s.likelihood_ratio, 17.68202862096778, 1e-12 * 17.7);
  // Unscaled, the smallest expected count would be 80 x 40 / 160 = 20 and none would be below 5,
  // so these two values show that the scaling comes before the expected counts.
  EXPECT_DOUBLE_EQ(s.min_expected, 2.0);
  EXPECT_EQ(s.expected_below_5, 6);
  // Weighted by the weights section, nothing is scaled.
  table.weight_places = -1;
  EXPECT_EQ(two_way_statistics(table).normalised_to, -1);
  // Chi-square grows in proportion to the counts: ten times the counts give 10 x 13 = 130.
  EXPECT_NEAR(two_way_statistics(table).chi_square, 130.0, 1e-12 * 130.0);
}

TEST(JsonString, EscapesWhatJsonWantsAndReadsOtherBytesAsLatin1) {
  // Well-formed UTF-8 passes through unchanged, and so does the byte 0x7f. In a malformed sequence
  // each byte is escaped by itself, so a cut-off three-byte character gives two escapes. The zero
  // byte is added as a separate string because a plain literal would end there.
  const struct {
    std::string text, want;
  } kCases[] = {
      {"plain", "\"plain\""},
      {"say \"no\" \\ now", "\"say \\\"no\\\" \\\\ now\""},
      {"\t\n\r\b\f", "\"\\t\\n\\r\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'), "\"\\u0001\\u001f\x7f\\u0000\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"lat\xe9n", "\"lat\\u00e9n\""},
      {"\xc0\x80", "\"\\u00c0\\u0080\""},                   // overlong
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},        // a surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
      {"\xe2\x82", "\"\\u00e2\\u0082\""},                   // cut short
  };
  for (const auto& c : kCases) {
    std::string out;
    append_json_string(&out, c.text);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WrittenLabels, KeepTheEntrysTextForAnyCodeBesideTheClassicLabels) {
  // The text holds the awkward entries: blanks around a label, a tab inside one, a negative code,
  // a code of four digits, and code 2 given twice, where the later entry is to win.
  const TabulationSettings settings = settings_without_data(
      "format\nv 1 4\nlabels\nv 1 Very Good, said  \nv 1234 Wide code\nv -5 \tNeg\tone \n"
      "v 2 first\nv 2 Second\n");
  const int v = find_variable(settings, "v");
  const struct {
    int code;
    const char* written;  // nullptr: none
    const char* classic;
  } kCases[] = {{1, "Very Good, said", "very"},
                {1234, "Wide code", nullptr},
                {-5, "Neg\tone", nullptr},
                {2, "Second", "second"},
                {3, nullptr, nullptr}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    const std::string* written = find_written_label(settings, v, static_cast<int16_t>(c.code));
    // Both must be null or both not; the ASSERT stops the test before a null pointer could be
    // dereferenced.
    ASSERT_EQ(written != nullptr, c.written != nullptr);
    if (written) {
      EXPECT_EQ(*written, c.written);
    }
    // The classic label differs from the written one: "Very Good, said" is found as "very", and
    // codes 1234 and -5 have none although their written labels exist.
    const std::string* classic = find_label(settings, v, c.code);
    ASSERT_EQ(classic != nullptr, c.classic != nullptr);
    if (classic) {
      EXPECT_EQ(*classic, c.classic);
    }
  }
}

// The rows and the columns with cases are those of the table made of the counts: a cell
// counted in two weighting slots is one, a column met in many rows is one, no case none.
TEST(RowsAndColumnsWithCases, AreThoseOfTheTableMadeOfTheCounts) {
  const TabulationSettings settings =
      settings_without_data("format\na 1 3\nb 4 5\nw 6 6\nweights\nw 1 2\nw 2 0.5\n");
  // The fixed seed makes the run repeatable. No expected counts are written down, since the test
  // compares two ways of getting them from the same data.
  std::mt19937 random(5);
  std::string many;
  char line[16];
  for (int i = 0; i < 5000; ++i) {
    // The values fit their columns: a runs from -99 to 299 x 3 - 99 = 798, b from -9 to 50, and w
    // is 1 or 2. With the newline a record is 7 bytes, well within `line`.
    std::snprintf(line, sizeof line, "%3d%2d%1d\n", static_cast<int>(random() % 300) * 3 - 99,
                  static_cast<int>(random() % 60) - 9, 1 + static_cast<int>(random() % 2));
    many += line;
  }
  // The second data set has two records of the same cell, a = 1 and b = 2, one with w blank and
  // one with w = 2. Both must come out as one row and one column.
  for (const std::string& data : {std::string(), std::string("  1 2\n  1 22\n"), many}) {
    for (const bool weighted : {false, true}) {
      SCOPED_TRACE(testing::Message() << data.size() << " bytes, weighted " << weighted);
      const std::vector<TableRequest> requests = {
          make_table_request(settings, 0, std::optional<int>(1), weighted),
          make_table_request(settings, 1, std::nullopt, weighted)};
      ScratchFile file(data);
      DataSource source = file.source();
      CountPlan plan;
      plan.tables = requests;
      const RunCounts counts = count_run(plan, settings, &source, ScanOptions());
      // The tables are made from the counts alone, so the source can be closed first.
      close_source(&source);
      const std::vector<CodeTable> tables = make_code_tables(requests, settings, counts);
      for (size_t t = 0; t < tables.size(); ++t) {
        // Starting from -1, which no count can be, shows up an output that was never set.
        int64_t rows = -1, columns = -1;
        rows_and_columns_with_cases(counts.tables[t], &rows, &columns);
        EXPECT_EQ(rows, static_cast<int64_t>(tables[t].rows.size()));
        size_t want_columns = tables[t].columns.size();
        // A one-way table has no `columns`, yet its cells all stand in a single column: the
        // function gives 1 for it, or 0 when there are no cases.
        if (!tables[t].column) want_columns = tables[t].rows.empty() ? 0 : 1;
        EXPECT_EQ(columns, static_cast<int64_t>(want_columns));
      }
    }
  }
}

// Sorted by count, a table's rows, columns and cells come in that order, each cell still beside
// its own row and column, and its statistics are those of the table in code order, bit for bit.
TEST(MakeReport, SortsByCountLargestFirstTiesByCodeWithTheSameStatistics) {
  const TabulationSettings settings = settings_without_data("format\na 1 1\nb 2 2\n");
  const std::vector<TableRequest> requests = {make_table_request(settings, 0, 1, false)};
  RunCounts counts;
  // The cells are written by hand: row, column, weighting slot, then the cases in fifth place and
  // the weight field's sum last.
  counts.tables.resize(1);
  // (row, column, cases): rows 1: 3, 2: 5, 3: 3; columns 1: 2, 2: 7, 3: 2.
  for (const auto& [row, column, cases] : std::vector<std::array<int64_t, 3>>{
           {1, 1, 1}, {1, 2, 2}, {2, 1, 1}, {2, 2, 3}, {2, 3, 1}, {3, 2, 2}, {3, 3, 1}})
    counts.tables[0].cells.push_back({row, column, 0, 0, cases, 0});
  ReportChoices choices;
  const CodeReport plain = make_report({}, settings, requests, false, nullptr, counts, choices);
  choices.sort_by_count = true;
  const CodeReport sorted = make_report({}, settings, requests, false, nullptr, counts, choices);
  const CodeTable& table = sorted.tables[0];
  std::vector<int64_t> rows, columns;
  for (const CodeCount& c : table.rows) rows.push_back(c.code);
  for (const CodeCount& c : table.columns) columns.push_back(c.code);
  // Row 2 leads with 5 cases; rows 1 and 3 tie at 3 and stay in code order. Column 2 leads with 7,
  // and columns 1 and 3 tie at 2.
  EXPECT_EQ(rows, (std::vector<int64_t>{2, 1, 3}));
  EXPECT_EQ(columns, (std::vector<int64_t>{2, 1, 3}));
  std::vector<std::array<int64_t, 3>> cells;
  for (const CellCount& c : table.cells) cells.push_back({c.row, c.column, c.cases});
  EXPECT_EQ(cells, (std::vector<std::array<int64_t, 3>>{{2, 2, 3}, {2, 1, 1}, {2, 3, 1},
                                                        {1, 2, 2}, {1, 1, 1}, {3, 2, 2}, {3, 3, 1}}));
  // The rows now stand as 2, 1, 3, so a binary search by code over them would fail. row_position
  // must go through `row_positions`, which is in code order and puts code 1 at position 1.
  for (const CellCount& c : table.cells) {
    EXPECT_EQ(table.rows[row_position(table, c.row)].code, c.row);
    EXPECT_EQ(table.columns[column_position(table, c.column)].code, c.column);
  }
  const TableStatistics a = two_way_statistics(plain.tables[0]);
  const TableStatistics b = two_way_statistics(table);
  // Adding doubles in another order can change the last bits, so exact equality shows that sorting
  // does not reach the sums.
  EXPECT_EQ(a.chi_square, b.chi_square);
  EXPECT_EQ(a.likelihood_ratio, b.likelihood_ratio);
  EXPECT_EQ(a.min_expected, b.min_expected);
  EXPECT_EQ(a.expected_below_5, b.expected_below_5);
}

// The shares of a one-way table: Percent of every case no condition filtered (counted, missing,
// of invalid weight), in cases even where the table is weighted; Valid % and Cum. % of the
// counted cases, weighted; a missing code that --include-missing lets through is shown, counted
// as missing, and has a Percent only. Sorted by count, the cumulative share follows the order.
TEST(OneWayShares, PercentOfTheCasesNotFilteredValidPercentOfThoseCounted) {
  const TabulationSettings settings = settings_without_data(
      "format\na 1 1\nw 2 2\nweights\nw 1 2\nw 2 0.5\nmissing\na 9\n");
  const double none = std::numeric_limits<double>::quiet_NaN();
  enum Weighting { kUnweighted, kWeights, kField };
  // `slot` picks the weight from the weights section: slot 1 weighs 2 and slot 2 weighs 0.5.
  // `weight` is the cell's exact sum for a weight field, and 0 in the other cases.
  struct Cell {
    int64_t code, slot, cases, weight;
  };
  struct Want {
    int64_t code;
    bool missing;
    double percent, valid, cumulative;
  };
  // `missing` is what the counts hold apart from the cells; `table_missing` is what the table must
  // show, with the shown missing codes added. In the second case that is 2 + 2 = 4, and the whole
  // is 8 + 4 = 12 cases, the 5 filtered ones left out.
  const struct {
    const char* name;
    Weighting weighting;
    bool by_count;
    std::vector<Cell> cells;
    int64_t missing, filtered, invalid;
    int64_t counted, table_missing;
    double counted_percent;
    std::vector<Want> codes;
  } kCases[] = {
      {"unweighted: missing and filtered cases", kUnweighted, false,
       {{1, 0, 2, 0}, {2, 0, 6, 0}}, 2, 5, 0, 8, 2, 80,
       {{1, false, 20, 25, 25}, {2, false, 60, 75, 100}}},
      {"a missing code shown counts as missing", kUnweighted, false,
       {{1, 0, 2, 0}, {2, 0, 6, 0}, {9, 0, 2, 0}}, 2, 5, 0, 8, 4, 8 * 100.0 / 12,
       {{1, false, 2 * 100.0 / 12, 25, 25},
        {2, false, 6 * 100.0 / 12, 75, 100},
        {9, true, 2 * 100.0 / 12, none, none}}},
      {"weighted by the weights section: Percent in cases", kWeights, false,
       {{1, 1, 2, 0}, {2, 2, 6, 0}, {9, 1, 2, 0}}, 0, 3, 0, 8, 2, 80,
       {{1, false, 20, 4 * 100.0 / 7, 4 * 100.0 / 7},
        {2, false, 60, 3 * 100.0 / 7, 100},
        {9, true, 20, none, none}}},
      {"weighted by a field: cases of invalid weight are in the whole", kField, false,
       {{1, 0, 1, 30}, {2, 0, 3, 10}}, 1, 0, 5, 4, 1, 40,
       {{1, false, 10, 75, 75}, {2, false, 30, 25, 100}}},
      {"sorted by count: the cumulative share in that order", kUnweighted, true,
       {{1, 0, 2, 0}, {2, 0, 6, 0}, {9, 0, 7, 0}}, 0, 0, 0, 8, 7, 8 * 100.0 / 15,
       {{9, true, 7 * 100.0 / 15, none, none},
        {2, false, 6 * 100.0 / 15, 75, 75},
        {1, false, 2 * 100.0 / 15, 25, 100}}},
  };
  // The weights 30 and 10 of the field case give valid shares of 75 and 25, while Percent uses its
  // cases: 1 and 3 of 4 + 1 + 5 = 10.
  const WeightField field{"w", 1, 1, 0};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The weights section must be switched on both in the request and in make_report below; a
    // weight field is passed to make_report alone.
    const std::vector<TableRequest> requests = {
        make_table_request(settings, 0, std::nullopt, c.weighting == kWeights)};
    RunCounts counts;
    counts.tables.resize(1);
    for (const Cell& cell : c.cells)
      counts.tables[0].cells.push_back(
          {cell.code, 0, static_cast<uint8_t>(cell.slot), 0, cell.cases, WeightSum{cell.weight}});
    counts.tables[0].missing = c.missing;
    counts.tables[0].filtered = c.filtered;
    counts.tables[0].invalid_weight = c.invalid;
    ReportChoices choices;
    choices.sort_by_count = c.by_count;
    const CodeReport report =
        make_report({}, settings, requests, c.weighting == kWeights,
                    c.weighting == kField ? &field : nullptr, counts, choices);
    const CodeTable& table = report.tables[0];
    EXPECT_EQ(table.counted, c.counted);
    EXPECT_EQ(table.missing, c.table_missing);
    // Filtered cases are in no percentage but are still records read: in the second case 8 + 4 + 5
    // + 0 = 17.
    EXPECT_EQ(table.records, c.counted + c.table_missing + c.filtered + c.invalid);
    EXPECT_DOUBLE_EQ(table.counted_percent, c.counted_percent);
    ASSERT_EQ(table.rows.size(), c.codes.size());
    for (size_t i = 0; i < c.codes.size(); ++i) {
      const CodeCount& got = table.rows[i];
      const Want& want = c.codes[i];
      SCOPED_TRACE(want.code);
      EXPECT_EQ(got.code, want.code);
      EXPECT_EQ(got.missing, want.missing);
      EXPECT_DOUBLE_EQ(got.percent, want.percent);
      // NaN is unequal even to itself, so a share that must be absent needs its own test.
      if (std::isnan(want.valid)) {
        EXPECT_TRUE(std::isnan(got.valid_percent));
        EXPECT_TRUE(std::isnan(got.cumulative_percent));
      } else {
        EXPECT_DOUBLE_EQ(got.valid_percent, want.valid);
        EXPECT_DOUBLE_EQ(got.cumulative_percent, want.cumulative);
      }
    }
  }
}

// In a two-way table a missing code shown is a row or column like any other: counted, in the
// table's total, and marked.
TEST(MissingCodesShown, AreRowsAndColumnsLikeAnyOtherOfATwoWayTable) {
  const TabulationSettings settings =
      settings_without_data("format\na 1 1\nb 2 2\nmissing\na 9\nb 0\n");
  const std::vector<TableRequest> requests = {make_table_request(settings, 0, 1, false)};
  RunCounts counts;
  counts.tables.resize(1);
  // Code 9 is missing for a and code 0 for b. The cells hold 2, 3 and 4 cases, which makes 9
  // counted, although just 3 of them have neither code missing.
  counts.tables[0].cells = {{1, 0, 0, 0, 2, 0}, {1, 1, 0, 0, 3, 0}, {9, 1, 0, 0, 4, 0}};
  const CodeReport report =
      make_report({}, settings, requests, false, nullptr, counts, ReportChoices());
  const CodeTable& table = report.tables[0];
  EXPECT_EQ(table.counted, 9);
  // In a one-way table the cases of a shown missing code would be added here; in a two-way table
  // they are in `counted` instead.
  EXPECT_EQ(table.missing, 0);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_FALSE(table.rows[0].missing);
  EXPECT_TRUE(table.rows[1].missing);
  ASSERT_EQ(table.columns.size(), 2u);
  // Codes stand in increasing order, so b's missing 0 is the first column while a's missing 9 is
  // the last row.
  EXPECT_TRUE(table.columns[0].missing);
  EXPECT_FALSE(table.columns[1].missing);
}

}  // namespace
}  // namespace keldo
