// The xlsx report: a workbook of a first sheet, About (the command line, the parameter file or
// dictionary, the data file, the records and the version), then one worksheet per table, named
// after its variables. Codes and labels are text, counts whole numbers with thousands
// separators, percentages in a percent format; the exact sums of a weight field that a double
// would round are text, with the double beside them. Totals are bold and the header rows stay
// in view. The workbook is made in a temporary file of $TMPDIR (or /tmp), then copied out.
#ifndef KELDO_REPORT_XLSX_H_
#define KELDO_REPORT_XLSX_H_

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "report_model.h"

namespace keldo {

// The most codes of a one-way table, and rows and columns with cases of a two-way table, that
// a worksheet is given room for (a sheet holds 1,048,576 rows of 16,384 columns; a two-way
// table takes up to six rows a row code).
constexpr int64_t kXlsxMostCodes = 1000000;
constexpr int64_t kXlsxMostRows = 170000;
constexpr int64_t kXlsxMostColumns = 16000;

// Throws too_large_for_xlsx when the table `name` of `rows` rows (or codes) and `columns`
// columns with cases (`two_way` or not) does not fit on a worksheet.
void check_xlsx_size(std::string_view name, bool two_way, int64_t rows, int64_t columns);

// Writes the workbook to `out`. Throws cannot_make_workbook when it cannot be made.
void print_xlsx_report(FILE* out, const CodeReport& report);

}  // namespace keldo

#endif  // KELDO_REPORT_XLSX_H_
