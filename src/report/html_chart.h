// The charts of the html report: inline SVG bar charts of the report model's shares, one a
// table. Each bar carries its codes and its percentage as data attributes (data-code, or
// data-row and data-column; data-percent, the shortest text of the double, left out where the
// share has no value) and a title that a browser shows over it.
#ifndef KELDO_HTML_CHART_H_
#define KELDO_HTML_CHART_H_

#include <cstddef>
#include <string>

#include "report_model.h"

namespace keldo {

// The most bars of a chart: a table of more codes (one-way) or more cells of its grid
// (two-way) is shown without one, and a line says so, so that the page stays small.
constexpr size_t kChartMostBars = 240;

// Appends the chart of `table`, the `number`th of its report (from 1), as a figure: a bar per
// code of a one-way table, its valid percentage; and of a two-way table, a group of bars per
// column, a bar per row in each, the cell's column percentage. Where there is no chart to draw
// (no cases, no percentage with a value, or too many bars) a paragraph says why.
void append_chart(std::string* out, const CodeTable& table, int number);

}  // namespace keldo

#endif  // KELDO_HTML_CHART_H_
