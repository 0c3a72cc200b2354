#include "report_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace keldo {
namespace {

// A label each of whose bytes is written as six.
const std::string kLabel(200, '\x01');

// A two-way table of `cells` cells holding cases, 7 to a row, with a label on every row.
CodeTable many_cells(size_t cells, bool weighted) {
  CodeTable table;
  table.row.name = "income";
  table.column = TableVariable();
  table.column->name = "region";
  table.weighted = weighted;
  for (size_t i = 0; i < cells; ++i) {
    const int row = static_cast<int>(i / 7) - 300, column = static_cast<int>(i % 7);
    const int64_t cases = static_cast<int64_t>(i % 13) + 1;
    const double weight = weighted ? 0.5 * static_cast<double>(cases) + 0.25 : double(cases);
    table.cells.push_back({row, column, cases, weight});
    if (table.rows.empty() || table.rows.back().code != row)
      table.rows.push_back({row, 0, 0, &kLabel});
    table.rows.back().cases += cases;
    table.rows.back().weighted += weight;
    table.counted += cases;
    table.weighted_total += weight;
  }
  for (int column = 0; column < 7; ++column) {
    CodeCount total{column, 0, 0, nullptr};
    for (const CellCount& cell : table.cells)
      if (cell.column == column) total.cases += cell.cases, total.weighted += cell.weighted;
    if (total.cases > 0) table.columns.push_back(total);
  }
  table.records = table.counted;
  return table;
}

std::string printed(const CodeReport& report) {
  FILE* file = std::tmpfile();
  print_json_report(file, report);
  std::string text(static_cast<size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  EXPECT_EQ(std::fread(text.data(), 1, text.size(), file), text.size());
  std::fclose(file);
  return text;
}

// The cells are made in pieces on other threads and written in order: whatever the threads
// and wherever the pieces end, the document is the one made on one thread, tables after a
// large one included.
TEST(JsonReport, ManyThreadsWriteTheSameDocumentAsOne) {
  for (const bool weighted : {false, true}) {
    for (const size_t cells : {0, 1, 1023, 1024, 1025, 2048, 40000}) {
      CodeReport report;
      report.weighted = weighted;
      report.tables = {many_cells(cells, weighted), many_cells(3, weighted)};
      const std::string one = json_report(report);
      for (const int threads : {1, 2, 3, 8, 64}) {
        report.threads = threads;
        EXPECT_EQ(printed(report), one) << cells << " cells on " << threads << " threads";
      }
      const auto times = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = one.find(text); at != std::string::npos; at = one.find(text, at + 1)) ++n;
        return n;
      };
      EXPECT_EQ(times("{\"row\": "), cells + 3);
      std::string escaped = "\"";
      for (size_t i = 0; i < kLabel.size(); ++i) escaped += "\\u0001";
      EXPECT_EQ(times(escaped + "\""), (cells + 6) / 7 + 1);
    }
  }
}

}  // namespace
}  // namespace keldo
