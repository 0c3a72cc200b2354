// The pretty report: the tables of every code for a person at a terminal. Each table has a
// title (its variables, whether weighted, the conditions in force), columns as wide as their
// widest entry, headed rows and columns, a Total row (and column), case and weighted counts in
// a weighted run, valid and cumulative percentages one-way, the percentages asked for two-way,
// its missing and filtered cases, and under a two-way table its statistics. The renderer only
// prints what the table values hold.
#ifndef KELDO_REPORT_PRETTY_H_
#define KELDO_REPORT_PRETTY_H_

#include <cstdio>
#include <string>

#include "code_tables.h"

namespace keldo {

// Which percentages a two-way table's cells show, in this order.
struct PrettyPercents {
  bool row = false;
  bool column = true;
  bool total = false;
};

std::string pretty_report(const CodeReport& report, const PrettyPercents& percents);

void print_pretty_report(FILE* out, const CodeReport& report, const PrettyPercents& percents);

}  // namespace keldo

#endif  // KELDO_REPORT_PRETTY_H_
