#include "report_pretty.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fatal.h"

namespace keldo {
namespace {

// The grid of a table is its rows with cases times its columns with cases: up to 1,000,000
// cells it is printed, past them refused, however large the numbers.
TEST(CheckPrettySize, RefusesAGridOfMoreThanAMillionCells) {
  const struct {
    int64_t rows, columns;
    bool refused;
  } kCases[] = {{1000, 1000, false},
                {1001, 1000, true},
                {1000, 1001, true},
                {1, 1000000, false},
                {1000000, 1, false},
                {1, 1000001, true},
                {0, 0, false},
                {0, int64_t{1} << 40, false},
                {int64_t{1} << 32, int64_t{1} << 32, true},  // the product would wrap round
                {3, 333334, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.columns);
    bool refused = false;
    try {
      check_pretty_size("income by region", c.rows, c.columns);
    } catch (const FatalError&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(CheckPrettySize, NamesTheTableAndTheFormatsThatPrintIt) {
  try {
    check_pretty_size("income by region", 1001, 1000);
    FAIL() << "not refused";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.line,
              "table income by region is too large for --pretty: its 1001 rows and 1000 columns "
              "with cases make more than 1000000 cells; give --csv or --json");
    EXPECT_EQ(error.message, "\nTABLE INCOME BY REGION TOO LARGE TO PRINT -- KELDO ABORTING\n");
  }
}

// A two-way table of 1001 rows and 1000 columns, each row's one case on a diagonal that wraps.
CodeTable wide_table() {
  CodeTable table;
  table.row.name = "income";
  table.column = TableVariable();
  table.column->name = "region";
  for (int i = 0; i < 1001; ++i) {
    table.rows.push_back({i + 1, 1, 1.0});
    table.cells.push_back({i + 1, i % 1000 + 1, 1, 1.0});
  }
  for (int j = 0; j < 1000; ++j)
    table.columns.push_back({j + 1, j == 0 ? 2 : 1, j == 0 ? 2.0 : 1.0});
  table.counted = table.records = 1001;
  table.weighted_total = 1001;
  return table;
}

// The renderer refuses such a table itself, a one-way table before it in the report
// notwithstanding, before it makes any text.
TEST(PrettyReport, RefusesATableOfTooLargeAGridBeforeAnyText) {
  CodeReport report;
  CodeTable one_way;
  one_way.row.name = "income";
  one_way.rows.push_back({1, 1, 1.0});
  one_way.counted = one_way.records = 1;
  one_way.weighted_total = 1;
  report.tables = {one_way, wide_table()};
  try {
    pretty_report(report, PrettyPercents());
    FAIL() << "not refused";
  } catch (const FatalError& error) {
    EXPECT_TRUE(
        error.line.starts_with("table income by region is too large for --pretty: its "
                               "1001 rows and 1000 columns"))
        << error.line;
  }
  report.tables[1].rows.pop_back();
  report.tables[1].cells.pop_back();
  report.tables[1].columns[0] = {1, 1, 1.0};
  const std::string text = pretty_report(report, PrettyPercents());
  EXPECT_NE(text.find("income by region\n================\n"), std::string::npos);
}

}  // namespace
}  // namespace keldo
