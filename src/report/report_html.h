// The html report: one self-contained page per run, for a browser or a printer, with no script
// and nothing it loads. Under a header that names the files, the records and the weighting,
// each table has a section: its title, the table (a caption, and header cells with their
// scope, for a screen reader), its records counted, missing and filtered, a two-way table's
// statistics, and an SVG bar chart (html_chart.h). Labels and names are escaped, made valid
// UTF-8 as the json report reads them (a byte that is not UTF-8 is Latin-1) and shown on one
// line (a control character as a space); long ones wrap. A print style sheet fits the page to
// A4 and Letter, a wide table on a landscape page. The renderer only formats the report model.
#ifndef KELDO_REPORT_HTML_H_
#define KELDO_REPORT_HTML_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "report_model.h"
#include "report_pretty.h"

namespace keldo {

// A two-way table is a grid of its rows by its columns, unless it has more columns than this
// or its grid more cells: then it is a list of its cells, one a line.
constexpr int64_t kHtmlGridMostColumns = 30;
constexpr int64_t kHtmlGridMostCells = 20000;

// The page of a run; a two-way table's cells show their count, weighted count when weighted,
// and the percentages of `percents`.
std::string html_report(const CodeReport& report, const PrettyPercents& percents);

// The same, written to `out` a piece at a time.
void print_html_report(FILE* out, const CodeReport& report, const PrettyPercents& percents);

}  // namespace keldo

#endif  // KELDO_REPORT_HTML_H_
