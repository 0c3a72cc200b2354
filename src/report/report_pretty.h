// The pretty report: the tables of every code for a person at a terminal. Each table has a
// title (its variables, whether weighted, the conditions in force), columns as wide as their
// widest entry, headed rows and columns, a Total row (and column), case and weighted counts in
// a weighted run, valid and cumulative percentages one-way, the percentages asked for two-way,
// its missing and filtered cases, and under a two-way table its statistics. The renderer only
// prints what the table values hold. A two-way table is laid out as a grid of every row and
// every column with cases, however few of its cells hold any, so a table whose grid would have
// more than kPrettyMostCells cells is refused.
#ifndef KELDO_REPORT_PRETTY_H_
#define KELDO_REPORT_PRETTY_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "report_model.h"

namespace keldo {

// Which percentages a two-way table's cells show, in this order.
struct PrettyPercents {
  bool row = false;
  bool column = true;
  bool total = false;
};

// The most cells, rows with cases times columns with cases, of a pretty two-way table.
constexpr int64_t kPrettyMostCells = 1000000;

// Throws too_large_for_pretty when the two-way table `name` ("income by region") of `rows` rows
// and `columns` columns with cases has more than kPrettyMostCells cells.
void check_pretty_size(std::string_view name, int64_t rows, int64_t columns);

// Throws as check_pretty_size does for each two-way table, before any text is made. Labels and
// headings wrap so that lines keep within `width` characters where they can (0: no limit).
std::string pretty_report(const CodeReport& report, const PrettyPercents& percents,
                          int width = 0);

void print_pretty_report(FILE* out, const CodeReport& report, const PrettyPercents& percents,
                         int width = 0);

}  // namespace keldo

#endif  // KELDO_REPORT_PRETTY_H_
