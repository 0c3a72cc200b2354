// The csv and tsv reports: a header line, then one line per code of a one-way table and per
// cell that holds cases of a two-way table, every table of the run in one stream, lines ended
// by a line feed. Columns:
//   table,row_variable,row_code,row_label,column_variable,column_code,column_label,count,
//   weighted,percent,row_percent,column_percent,cumulative_percent
// `table` numbers the run's tables from 1; a field that does not apply is empty (a one-way
// table's column fields and its row and column percentages, a two-way cell's cumulative
// percentage, a label a code has not, `weighted` in an unweighted run). csv quotes a field
// holding a comma, a quote, a carriage return or a line feed as RFC 4180 does; tsv writes a tab,
// line feed, carriage return or backslash of a field as \t, \n, \r or \\. The renderer only
// prints what the table values hold.
#ifndef KELDO_REPORT_DELIMITED_H_
#define KELDO_REPORT_DELIMITED_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "report_model.h"

namespace keldo {

enum class Delimited { kCsv, kTsv };

// A text field as the format writes it: in CSV quoted where it holds a comma, a quote or a line
// break (its quotes doubled); in TSV with tabs, line breaks and backslashes escaped.
void append_delimited_text(std::string* out, Delimited format, std::string_view field);

// The whole report as one string.
std::string delimited_report(const CodeReport& report, Delimited format);

// Writes the report to `out` as it is made, a megabyte at a time.
void print_delimited_report(FILE* out, const CodeReport& report, Delimited format);

}  // namespace keldo

#endif  // KELDO_REPORT_DELIMITED_H_
