/*
 * Builds the HTML page of a run by appending text to one string, from the head and style sheet
 * down to the footer. write_page sets the order: the run's header, then table_section for each
 * table, which picks a one-way table, a grid or a list and adds the accounting, the chart and the
 * statistics. The functions that can produce many rows take the SpilledText and call spill()
 * between finished pieces, while the others only append to its string. Text handed to the cell
 * helpers goes into the page as it is, so names, labels and conditions are escaped before they get
 * there.
 */
#include "report_html.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "html_chart.h"
#include "html_text.h"
#include "number_text.h"
#include "spilled_text.h"
#include "weight_field.h"

namespace keldo {

namespace {

// The style of the page, for a screen and for print. The classes c0 .. c7 are the colours of a
// chart's rows, told apart without colour vision too.
constexpr std::string_view kStyle = R"(:root { color-scheme: light; }
body { font-family: system-ui, "Segoe UI", "DejaVu Sans", Roboto, Helvetica, Arial, sans-serif;
  font-size: 14px; line-height: 1.4; color: #1a1a1a; background: #fff;
  max-width: 64rem; margin: 1.5rem auto; padding: 0 1rem; }
h1 { font-size: 1.5rem; margin: 0 0 .6rem; overflow-wrap: anywhere; }
h2 { font-size: 1.15rem; margin: 2.2rem 0 .6rem; padding-bottom: .2rem;
  border-bottom: 1px solid #bbb; overflow-wrap: anywhere; }
dl.run { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: .1rem 1rem;
  margin: 0 0 1rem; }
dl.run dd { margin: 0; overflow-wrap: anywhere; white-space: pre-wrap; }
dl.run dt, dl.accounting dt { font-weight: 600; }
dl.accounting { display: flex; flex-wrap: wrap; gap: .1rem 1.4rem; margin: .4rem 0 1rem; }
dl.accounting div { display: flex; gap: .4rem; }
dl.accounting dd { margin: 0; font-variant-numeric: tabular-nums; }
table { border-collapse: collapse; margin: .4rem 0 .6rem; }
caption { caption-side: top; text-align: left; font-weight: 600; padding: .2rem 0 .4rem; }
th, td { border: 1px solid #d4d4d4; padding: .2rem .55rem; vertical-align: top; }
th { text-align: left; font-weight: 600; max-width: 16em; overflow-wrap: anywhere; }
thead th, thead td { background: #f1f3f5; vertical-align: bottom; }
td { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.label, td.corner { text-align: left; white-space: pre-wrap; max-width: 24em; overflow-wrap: anywhere; }
.label { white-space: pre-wrap; }
.moe { color: #555; font-size: .85em; }
th.line { font-weight: normal; color: #555; white-space: nowrap; }
tfoot th, tfoot td, tbody.total th, tbody.total td, td.total, th.total { font-weight: 600; }
tfoot tr:first-child > *, tbody.total tr:first-child > * { border-top: 2px solid #888; }
tbody + tbody tr:first-child > * { border-top: 1.5px solid #aaa; }
table.statistics td { text-align: right; }
.note, .no-chart { color: #555; font-style: italic; }
figure { margin: .6rem 0 1.2rem; }
figcaption { font-size: .9rem; color: #333; }
svg.chart { display: block; max-width: 100%; height: auto; }
svg.chart text { font-size: 11px; fill: #333; }
svg.chart .grid line { stroke: #e3e3e3; }
svg.chart .axis line { stroke: #555; }
.legend { list-style: none; display: flex; flex-wrap: wrap; gap: .1rem 1.2rem; padding: 0;
  margin: .3rem 0 0; font-size: .9rem; }
.legend li { max-width: 24em; overflow-wrap: anywhere; white-space: pre-wrap; }
.swatch { display: inline-block; width: .8em; height: .8em; margin-right: .4em;
  vertical-align: -.05em; }
.swatch, svg.chart rect { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
.c0 { fill: #0072b2; background: #0072b2; } .c1 { fill: #e69f00; background: #e69f00; }
.c2 { fill: #009e73; background: #009e73; } .c3 { fill: #cc79a7; background: #cc79a7; }
.c4 { fill: #56b4e9; background: #56b4e9; } .c5 { fill: #d55e00; background: #d55e00; }
.c6 { fill: #f0e442; background: #f0e442; } .c7 { fill: #555555; background: #555555; }
footer { margin-top: 2.5rem; color: #666; font-size: .85rem; }
@page { margin: 14mm 12mm; }
@page wide { size: landscape; }
@media print {
  body { font-size: 8.5pt; max-width: none; margin: 0; padding: 0; }
  h2 { margin-top: 1.2rem; break-after: avoid; }
  caption, figcaption { break-after: avoid; }
  tr, figure, dl.accounting { break-inside: avoid; }
  thead { display: table-header-group; }
  th, td { padding: .1rem .35rem; }
  section.wide { page: wide; }
  svg.chart { max-height: 9cm; width: auto; }
}
)";

std::string count_text(int64_t value) { return thousands(value); }

// A weighted count: the exact sum of a weight field in full, or the double to two places.
std::string weighted_text(const CodeTable& table, double value, WeightSum exact) {
  // A weight_places of zero or more marks a weight field whose sum is kept exactly, and the double
  // is then ignored. Below zero only the double counts.
  if (table.weight_places >= 0) return grouped(decimal_text(exact, table.weight_places));
  // Only a finite value is a run of digits that can take commas, so any other goes out as
  // html_number gives it.
  return std::isfinite(value) ? grouped(html_number("%.2f", value)) : html_number("%.2f", value);
}

// Callers pass weighted amounts even for a table that is not weighted, so the model's weighted
// fields and totals must be filled in an unweighted run too.
std::string percent_text(double part, double whole) {
  return html_number("%.1f", share(part, whole));
}

// An estimate's text with its margin of error of replicate weights after it, where it has one:
// "4,511.00 <span class="moe">± 834.10</span>".
std::string with_moe(std::string text, const Estimate* error, bool percent) {
  // Callers pass the result of a lookup straight in, so a null error is normal and means no margin
  // is known. A margin that is not finite is left out in the same way.
  if (error == nullptr || !std::isfinite(error->moe)) return text;
  // The margin has one decimal beside a percentage and two beside a weighted count, and only the
  // latter gets commas in its whole part.
  const std::string moe = html_number(percent ? "%.1f" : "%.2f", error->moe);
  return text.append(" <span class=\"moe\">\xC2\xB1 ")
      .append(percent ? moe : grouped(moe))
      .append("</span>");
}

// `<tag class="...">text</tag>`, the class left out when empty; text already escaped.
void element(std::string* out, std::string_view tag, std::string_view text,
             std::string_view classes = {}) {
  out->append("<").append(tag);
  if (!classes.empty()) out->append(" class=\"").append(classes).append("\"");
  out->append(">").append(text).append("</").append(tag).append(">");
}

// The scope is "col", "row" or another HTML scope value and ties the header to its cells for a
// screen reader. The text is not escaped here.
void header_cell(std::string* out, std::string_view text, std::string_view scope,
                 std::string_view classes = {}) {
  out->append("<th scope=\"").append(scope).append("\"");
  if (!classes.empty()) out->append(" class=\"").append(classes).append("\"");
  out->append(">").append(text).append("</th>");
}

// The text may hold the span that with_moe adds, so escaping it here would show the markup on the
// page.
void number_cell(std::string* out, const std::string& text) { element(out, "td", text); }

// A code, and its label after a space when it has one, escaped.
std::string code_heading(const CodeCount& c) {
  // The result holds markup once there is a label, so it goes to header_cell or grid_block as it
  // is and must not be escaped a second time.
  std::string text = std::to_string(c.code);
  if (c.label == nullptr) return text;
  text.append(" <span class=\"label\">");
  append_html(&text, *c.label);
  return text.append("</span>");
}

// Gives append_html's result as a new string, for use inside a chain of appends or as an argument.
std::string escaped(std::string_view text) {
  std::string out;
  append_html(&out, text);
  return out;
}

// "agegrp by sex, weighted (if region <> 5 and sex = 1)", escaped.
std::string title_of(const CodeReport& report, const CodeTable& table) {
  std::string title = escaped(table_name(table));
  if (table.weighted) title.append(", weighted");
  if (!report.conditions.empty()) {
    title.append(" (");
    for (size_t i = 0; i < report.conditions.size(); ++i) {
      if (i > 0) title.append(" and ");
      title.append(escaped(report.conditions[i]));
    }
    title.append(")");
  }
  return title;
}

// Ends a table's body and opens its foot, the row of its totals, up to its weighted total where
// `weighted` (with the margin of error of `weighted_error`, if any).
void open_foot(std::string* out, const CodeTable& table, bool weighted,
               const Estimate* weighted_error) {
  // The row is left open on purpose: the caller adds the cells for its own percentage columns,
  // then closes the row, the foot and the table.
  out->append("</tbody>\n<tfoot><tr>");
  header_cell(out, "Total", "row");
  // The empty cell stands under the second column, the label in one_way and the column variable in
  // two_way_list. Both tables therefore need exactly two columns before Count.
  out->append("<td></td>");
  number_cell(out, count_text(table.counted));
  if (weighted)
    number_cell(out, with_moe(weighted_text(table, table.weighted_total, table.exact_total),
                              weighted_error, false));
}

// The head, each body row and the foot must give the same cells in the same order, with the
// Weighted column present in all three or in none.
void one_way(SpilledText* page, const CodeTable& table) {
  std::string* out = &page->text;
  out->append("<table class=\"one-way\">\n<caption>");
  out->append(escaped(table.row.name)).append(": cases counted by code</caption>\n");
  out->append("<thead><tr>");
  header_cell(out, "Code", "col");
  header_cell(out, "Label", "col");
  header_cell(out, "Count", "col");
  if (table.weighted) header_cell(out, "Weighted", "col");
  header_cell(out, "Valid %", "col");
  header_cell(out, "Cum. %", "col");
  out->append("</tr></thead>\n<tbody>\n");
  for (const CodeCount& c : table.rows) {
    out->append("<tr>");
    header_cell(out, std::to_string(c.code), "row");
    element(out, "td", c.label != nullptr ? escaped(*c.label) : std::string(), "label");
    number_cell(out, count_text(c.cases));
    // Both the table's errors and the entry for this code may be missing, and the row is then
    // printed without margins.
    const CodeErrors* e =
        table.errors == nullptr ? nullptr : code_errors(table.errors->rows, c.code);
    if (table.weighted)
      number_cell(out, with_moe(weighted_text(table, c.weighted, c.exact),
                                e ? &e->weighted : nullptr, false));
    number_cell(out, with_moe(html_number("%.1f", c.valid_percent), e ? &e->percent : nullptr,
                              true));
    // The cumulative percentage is printed without a margin of error, even where the row's other
    // estimates have one.
    number_cell(out, html_number("%.1f", c.cumulative_percent));
    out->append("</tr>\n");
    // Spilling comes after a closed row. The pointer `out` stays good across it, since it points
    // at the page's own string member.
    page->spill();
  }
  open_foot(out, table, table.weighted, table.errors ? &table.errors->total : nullptr);
  // The total is taken as a share of itself, so it gets the same format as the rows above. The
  // cell after it is empty because a cumulative percentage has no total.
  number_cell(out, percent_text(table.weighted_total, table.weighted_total));
  out->append("<td></td></tr></tfoot>\n</table>\n");
}

// The lines of each row of a two-way table, in order.
struct CellLines {
  // The count line is not a flag, as it is always shown, and each flag adds 0 or 1 to it. With
  // weighted, row and column set and total not, count() is 1 + 1 + 1 + 1 + 0 = 4, which grid_block
  // uses as the rowspan of the row's heading.
  bool weighted, row, column, total;
  int count() const { return 1 + weighted + row + column + total; }
};

// The names stand in the order in which grid_block writes its lines and two_way_list its columns,
// so a change of order has to be made in all three.
std::string lines_caption(const CellLines& lines) {
  std::string text = "count";
  if (lines.weighted) text.append(", weighted count");
  if (lines.row) text.append(", row %");
  if (lines.column) text.append(", column %");
  if (lines.total) text.append(", total %");
  return text;
}

// A row's block of lines, or the Total row's (`cells` all null): each column's count, its
// weighted count and percentages, then the row's total.
void grid_block(std::string* out, const CodeTable& table, const CellLines& lines,
                const std::string& heading, const std::vector<const CellCount*>& cells,
                const CodeCount& margin, bool is_total) {
  // Each row of the table is a tbody of its own, which lets its heading have the scope "rowgroup"
  // and lets the style sheet draw a rule between blocks. `cells` must have one entry per column,
  // null where the row has no cell there.
  out->append(is_total ? "<tbody class=\"total\">\n" : "<tbody>\n");
  const auto line = [&](std::string_view name, int which) {
    out->append("<tr>");
    if (which == 0) {
      out->append("<th scope=\"rowgroup\" rowspan=\"").append(std::to_string(lines.count()));
      out->append("\">").append(heading).append("</th>");
    }
    header_cell(out, name, "row", "line");
    // With replicate weights, each estimate's margin of error: a cell's, or in the Total row
    // a column's, and in the Total column the row's (or the table's).
    const TableErrors* errors = table.errors.get();
    for (size_t j = 0; j < table.columns.size(); ++j) {
      const CodeCount& column = table.columns[j];
      // A cell that exists gives its own value. Where it is null, the Total row takes the column's
      // margin and an ordinary row shows zero, because no case fell there.
      const double w = cells[j] ? cells[j]->weighted : is_total ? column.weighted : 0.0;
      const WeightSum exact = cells[j] ? exact_of(table, *cells[j]) : is_total ? column.exact : 0;
      const int64_t n = cells[j] ? cells[j]->cases : is_total ? column.cases : 0;
      const CellErrors* cell =
          errors && cells[j] ? cell_errors(*errors, cells[j]->row, column.code) : nullptr;
      const CodeErrors* of_column =
          errors && is_total ? code_errors(errors->columns, column.code) : nullptr;
      const Estimate* error = nullptr;
      if (which == 1) error = cell ? &cell->weighted : of_column ? &of_column->weighted : nullptr;
      if (which == 2) error = cell ? &cell->row_percent : of_column ? &of_column->percent : nullptr;
      if (which == 3) error = cell ? &cell->column_percent : nullptr;
      if (which == 4) error = cell ? &cell->percent : of_column ? &of_column->percent : nullptr;
      switch (which) {
        case 0: number_cell(out, count_text(n)); break;
        case 1: number_cell(out, with_moe(weighted_text(table, w, exact), error, false)); break;
        case 2: number_cell(out, with_moe(percent_text(w, margin.weighted), error, true)); break;
        case 3: number_cell(out, with_moe(percent_text(w, column.weighted), error, true)); break;
        default:
          number_cell(out, with_moe(percent_text(w, table.weighted_total), error, true));
          break;
      }
    }
    const CodeErrors* of_row =
        errors && !is_total ? code_errors(errors->rows, margin.code) : nullptr;
    // In the Total column the weighted count belongs to the row, or to the whole table in the
    // Total row, so the margin comes from the row's errors or from the table's total.
    const Estimate* margin_weighted =
        errors == nullptr ? nullptr : is_total ? &errors->total : of_row ? &of_row->weighted : nullptr;
    // This stays null in the Total row, where the percentage is the table over itself and has no
    // error to show.
    const Estimate* margin_percent = of_row ? &of_row->percent : nullptr;
    std::string total;
    switch (which) {
      case 0: total = count_text(margin.cases); break;
      case 1:
        total = with_moe(weighted_text(table, margin.weighted, margin.exact), margin_weighted,
                         false);
        break;
      // A row's total as a part of the same row is constant, so no margin goes with it.
      case 2: total = percent_text(margin.weighted, margin.weighted); break;
      // This serves both column % and total %: in the Total column the column's total is the
      // table's total, so the two agree. A row weighing 40 in a table of 100 shows 40 of 100 on
      // both lines.
      default:
        total = with_moe(percent_text(margin.weighted, table.weighted_total), margin_percent,
                         true);
        break;
    }
    element(out, "td", total, "total");
    out->append("</tr>\n");
  };
  // The calls made here must match CellLines::count(), or the rowspan of the heading would cover
  // too few or too many lines.
  line("count", 0);
  if (lines.weighted) line("weighted", 1);
  if (lines.row) line("row %", 2);
  if (lines.column) line("column %", 3);
  if (lines.total) line("total %", 4);
  out->append("</tbody>\n");
}

// Writes one grid_block per row and a last one for the totals. The corner cell spans two columns,
// as each block starts with the row's heading and the name of the line.
void two_way_grid(SpilledText* page, const CodeTable& table, const CellLines& lines) {
  std::string* out = &page->text;
  out->append("<table class=\"two-way\">\n<caption>");
  out->append(escaped(table.row.name)).append(" (rows) by ");
  out->append(escaped(table.column->name)).append(" (columns): ").append(lines_caption(lines));
  out->append("</caption>\n<thead><tr><td class=\"corner\" colspan=\"2\">");
  out->append(escaped(table.row.name)).append(" \\ ").append(escaped(table.column->name));
  out->append("</td>");
  for (const CodeCount& c : table.columns) header_cell(out, code_heading(c), "col");
  header_cell(out, "Total", "col", "total");
  out->append("</tr></thead>\n");
  // The cells of a row, found as the cells go by in row order.
  size_t at = 0;
  // `at` carries the place in table.cells from one row to the next, so the rows have to be visited
  // in order and each only once.
  for (const CodeCount& row : table.rows) {
    grid_block(out, table, lines, code_heading(row), row_cells(table, row, &at), row, false);
    page->spill();
  }
  // The whole table stands in as the margin of the Total row. Its code is left unset, since
  // grid_block looks up a row's errors by code only when the block is not the total.
  CodeCount all;
  all.cases = table.counted;
  all.weighted = table.weighted_total;
  all.exact = table.exact_total;
  // The vector holds a null per column because grid_block indexes it by column; an empty vector
  // would be read past its end.
  grid_block(out, table, lines, "Total",
             std::vector<const CellCount*>(table.columns.size(), nullptr), all, true);
  out->append("</table>\n");
}

// A table too large for a grid: a line per cell, then the Total line.
void two_way_list(SpilledText* page, const CodeTable& table, const CellLines& lines) {
  std::string* out = &page->text;
  out->append("<p class=\"note\">Its ").append(count_text(static_cast<int64_t>(table.rows.size())));
  out->append(" rows and ").append(count_text(static_cast<int64_t>(table.columns.size())));
  out->append(" columns are too many for a grid: its cells are listed one a line.</p>\n");
  out->append("<table class=\"cells\">\n<caption>");
  out->append(escaped(table.row.name)).append(" by ").append(escaped(table.column->name));
  out->append(", a line per cell: ").append(lines_caption(lines)).append("</caption>\n");
  out->append("<thead><tr>");
  header_cell(out, escaped(table.row.name), "col");
  header_cell(out, escaped(table.column->name), "col");
  header_cell(out, "Count", "col");
  if (lines.weighted) header_cell(out, "Weighted", "col");
  if (lines.row) header_cell(out, "Row %", "col");
  if (lines.column) header_cell(out, "Column %", "col");
  if (lines.total) header_cell(out, "Total %", "col");
  out->append("</tr></thead>\n<tbody>\n");
  // Each cell's row, found as the cells go by in the order of the rows.
  size_t row = 0;
  // The cursor only moves forward, which relies on the cells being in the order of the rows and on
  // each cell's row code being among the rows. With rows 1, 2 and 5 and cells in rows 1, 1 and 5,
  // it stays at 0 for two cells, then passes row 2 and stops at 2.
  for (const CellCount& cell : table.cells) {
    while (table.rows[row].code != cell.row) ++row;
    // The column is looked up by its code for each cell, since the columns start over with every
    // row and one forward cursor would not do.
    const CodeCount& column = table.columns[column_position(table, cell.column)];
    out->append("<tr>");
    header_cell(out, code_heading(table.rows[row]), "row");
    header_cell(out, code_heading(column), "row");
    number_cell(out, count_text(cell.cases));
    // The list gives no margins of error, neither here nor in its foot, where open_foot gets a
    // null error.
    if (lines.weighted) number_cell(out, weighted_text(table, cell.weighted, exact_of(table, cell)));
    if (lines.row) number_cell(out, percent_text(cell.weighted, table.rows[row].weighted));
    if (lines.column) number_cell(out, percent_text(cell.weighted, column.weighted));
    if (lines.total) number_cell(out, percent_text(cell.weighted, table.weighted_total));
    out->append("</tr>\n");
    page->spill();
  }
  open_foot(out, table, lines.weighted, /*weighted_error=*/nullptr);
  // Empty cells keep the foot as wide as the head. Only the total % has a value here, the table as
  // a share of itself.
  if (lines.row) out->append("<td></td>");
  if (lines.column) out->append("<td></td>");
  if (lines.total) number_cell(out, percent_text(table.weighted_total, table.weighted_total));
  out->append("</tr></tfoot>\n</table>\n");
}

// Two of the items depend on the run: invalid weights are listed only with a weight field, and
// other record types only where their number is not negative. A zero is still shown, so a negative
// number means that the item does not apply.
void accounting(std::string* out, const CodeTable& table) {
  out->append("<dl class=\"accounting\">");
  const auto item = [&](std::string_view name, int64_t value) {
    out->append("<div><dt>").append(name).append("</dt><dd>");
    out->append(count_text(value)).append("</dd></div>");
  };
  item("Records", table.records);
  item("Counted", table.counted);
  item("Missing", table.missing);
  item("Filtered", table.filtered);
  if (table.weight_places >= 0) item("Invalid weight", table.invalid_weight);
  if (table.other_record_types >= 0) item("Other record types", table.other_record_types);
  out->append("</dl>\n");
}

// Opens a table of statistics under `caption` (already escaped): its head, and its body.
void open_statistics(std::string* out, std::string_view caption) {
  // The table and its body are left open. The caller adds rows of four cells and then closes both.
  out->append("<table class=\"statistics\">\n<caption>").append(caption);
  out->append("</caption>\n<thead><tr>");
  header_cell(out, "Statistic", "col");
  header_cell(out, "Value", "col");
  header_cell(out, "df", "col");
  header_cell(out, "p", "col");
  out->append("</tr></thead>\n<tbody>\n");
}

// The tests and the expected counts are present independently of each other. With neither there is
// only a note, and with expected counts alone the table is followed by a note that there are no
// tests.
void statistics(std::string* out, const TableStatistics& s) {
  std::string caption = "Statistics";
  if (s.from_weighted) caption.append(", from the weighted counts");
  // A negative normalised_to means that the weights were not normalised. With 1200 and weighted
  // counts the caption reads "Statistics, from the weighted counts, the weights normalised to
  // 1,200 cases".
  if (s.normalised_to >= 0)
    caption.append(", the weights normalised to ").append(count_text(s.normalised_to));
  if (s.normalised_to >= 0) caption.append(" cases");
  if (!s.has_df && !s.has_expected) {
    out->append("<p class=\"note\">").append(caption);
    out->append(": none without a degree of freedom.</p>\n");
    return;
  }
  open_statistics(out, caption);
  const auto row = [&](std::string_view name, const std::string& value, const std::string& df,
                       const std::string& p) {
    out->append("<tr>");
    header_cell(out, name, "row");
    number_cell(out, value);
    number_cell(out, df);
    number_cell(out, p);
    out->append("</tr>\n");
  };
  if (s.has_df) {
    const std::string df = std::to_string(s.df);
    // The p value is given to four significant digits, not four decimals, so that a small one can
    // still be read: 0.0000123 prints as 1.23e-05, where %.4f would give 0.0000.
    row("Pearson chi-square", html_number("%.4f", s.chi_square), df,
        html_number("%.4g", s.chi_square_p));
    row("Likelihood-ratio chi-square", html_number("%.4f", s.likelihood_ratio), df,
        html_number("%.4g", s.likelihood_ratio_p));
    // The two empty strings fill the df and p columns, which this measure does not use. In the
    // name, the letter r ends the hex escape before it, as it is no hex digit.
    row("Cram\xC3\xA9r's V", html_number("%.4f", s.cramers_v), "", "");
  }
  if (s.has_expected) {
    row("Smallest expected count", html_number("%.2f", s.min_expected), "", "");
    row("Cells expected below 5", count_text(s.expected_below_5), "", "");
  }
  out->append("</tbody>\n</table>\n");
  if (!s.has_df) out->append("<p class=\"note\">No tests without a degree of freedom.</p>\n");
}

// The design-based tests of replicate weights, under the table's statistics.
void design_tests(std::string* out, const TableErrors& errors) {
  const RaoScottTest& t = errors.tests;
  // Replicate weights do not ensure that the tests could be computed. Where they are not defined,
  // a note takes the place of the table and the other fields of `t` are not read.
  if (!t.defined) {
    out->append("<p class=\"note\">No design-based tests for this table.</p>\n");
    return;
  }
  open_statistics(out, "Design-based tests (Rao-Scott)");
  out->append("<tr>");
  header_cell(out, "Rao-Scott chi-square", "row");
  number_cell(out, html_number("%.4f", t.chi_square));
  number_cell(out, std::to_string(t.chi_square_df));
  number_cell(out, html_number("%.4g", t.chi_square_p));
  out->append("</tr>\n<tr>");
  header_cell(out, "Rao-Scott F", "row");
  number_cell(out, html_number("%.4f", t.f));
  // The F test has two degrees of freedom, numerator then denominator, and they share the one df
  // cell. They are printed with decimals because they need not be whole numbers.
  number_cell(out, html_number("%.2f", t.f_numerator_df) + ", " +
                       html_number("%.2f", t.f_denominator_df));
  number_cell(out, html_number("%.4g", t.f_p));
  out->append("</tr>\n</tbody>\n</table>\n");
}

// The order within a section is the title, the layers if there are any, the whole table, its
// accounting, its chart and then its statistics.
void table_section(SpilledText* page, const CodeReport& report, const CodeTable& table, int number,
                   const PrettyPercents& percents) {
  std::string* out = &page->text;
  // The same lines serve the layers and the whole table, so a layer shows weighted counts when the
  // table it belongs to is weighted.
  const CellLines lines{table.weighted, percents.row, percents.column, percents.total};
  // A two-way table is a grid where it is small enough, else a list of its cells.
  const auto is_grid = [](const CodeTable& of) {
    // At 30 columns the division gives 20000 / 30 = 666, so 666 rows (19,980 cells) make a grid
    // and 667 (20,010 cells) a list. The test for zero columns keeps the division defined, and a
    // one-way table is never a grid.
    const int64_t rows = static_cast<int64_t>(of.rows.size());
    const int64_t columns = static_cast<int64_t>(of.columns.size());
    // rows * columns > most, without the product: rows > most / columns.
    return of.column && columns <= kHtmlGridMostColumns &&
           (columns == 0 || rows <= kHtmlGridMostCells / columns);
  };
  const bool grid = is_grid(table);
  const int64_t columns = static_cast<int64_t>(table.columns.size());
  // The number makes the id unique in the page. The heading's id adds "-title" to it, and the
  // section's aria-labelledby must name exactly that.
  const std::string id = "table-" + std::to_string(number);
  out->append("<section id=\"").append(id).append("\" aria-labelledby=\"").append(id);
  // A grid of many columns is printed on a landscape page.
  out->append(grid && columns > 8 ? "-title\" class=\"wide\">\n" : "-title\">\n");
  out->append("<h2 id=\"").append(id).append("-title\">").append(title_of(report, table));
  out->append("</h2>\n");
  // A layered table: each layer, headed by its codes, then the table over all layers.
  for (const CodeTable& layer : table.layers) {
    // Each layer is judged by its own size, so some layers can be grids while others, or the whole
    // table, are lists.
    out->append("<h3>").append(escaped(layer_heading(table, layer))).append("</h3>\n");
    if (is_grid(layer))
      two_way_grid(page, layer, lines);
    else
      two_way_list(page, layer, lines);
    // A layer states only its counted cases. The missing and filtered records are given once, for
    // the whole table, by accounting().
    out->append("<p>Counted ").append(count_text(layer.counted)).append("</p>\n");
    statistics(out, two_way_statistics(layer));
    if (layer.errors != nullptr) design_tests(out, *layer.errors);
    page->spill();
  }
  if (!table.layer_variables.empty()) out->append("<h3>All layers</h3>\n");
  if (!table.column)
    one_way(page, table);
  else if (grid)
    two_way_grid(page, table, lines);
  else
    two_way_list(page, table, lines);
  accounting(out, table);
  append_chart(out, table, number);
  if (table.column) statistics(out, two_way_statistics(table));
  // The column is tested as well as the errors, since a one-way table can have margins of error
  // but gets no tests.
  if (table.column && table.errors != nullptr) design_tests(out, *table.errors);
  out->append("</section>\n");
  page->spill();
}

// Writes the page's heading and the facts of the run as a definition list. A data file named "-"
// is shown as standard input, while the parameter file's name is printed as given.
void run_header(std::string* out, const CodeReport& report) {
  const std::string data = report.data_file == "-" ? "standard input" : escaped(report.data_file);
  out->append("<header>\n<h1>Tables of ").append(data).append("</h1>\n<dl class=\"run\">\n");
  const auto item = [&](std::string_view name, const std::string& value) {
    out->append("<dt>").append(name).append("</dt><dd>").append(value).append("</dd>\n");
  };
  item("Data file", data);
  item("Parameter file", escaped(report.parameter_file));
  item("Records read", count_text(report.records));
  // There are three cases: no weighting, a weight field (weight_places of zero or more, summed
  // exactly) and the weights section. The order matters, because weight_places is only looked at
  // in a weighted run.
  if (!report.weighted)
    item("Weighting", "none");
  else if (report.weight_places >= 0)
    item("Weighting", "by the weight field " + escaped(report.weight_field) + ", summed exactly");
  else
    item("Weighting", "by the weights section");
  // One term heads all the conditions, and each condition is a description of its own below it.
  // Without conditions the term is left out, so it never stands alone.
  if (!report.conditions.empty()) out->append("<dt>Conditions</dt>");
  for (const std::string& condition : report.conditions)
    out->append("<dd>").append(escaped(condition)).append("</dd>\n");
  out->append("</dl>\n</header>\n");
}

// The single path for both forms of output, so the returned string and the written file hold the
// same page.
void write_page(SpilledText* page, const CodeReport& report, const PrettyPercents& percents) {
  std::string* out = &page->text;
  const std::string data = report.data_file == "-" ? "standard input" : escaped(report.data_file);
  out->append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  out->append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  // KELDO_VERSION is joined to its neighbours by the compiler, so it has to be a macro that
  // expands to a string literal.
  out->append("<meta name=\"generator\" content=\"KELDO " KELDO_VERSION "\">\n");
  out->append("<title>Tables of ").append(data).append("</title>\n<style>\n");
  out->append(kStyle).append("</style>\n</head>\n<body>\n");
  run_header(out, report);
  out->append("<main>\n");
  // Sections are numbered from 1, and that number becomes the section's id in the page.
  for (size_t t = 0; t < report.tables.size(); ++t)
    table_section(page, report, report.tables[t], static_cast<int>(t + 1), percents);
  out->append("</main>\n<footer>Made by KELDO " KELDO_VERSION ".</footer>\n</body>\n</html>\n");
}

}  // namespace

// No file is set on the page, so its text stays in memory as a whole. The std::move is needed
// because a member of a local object is not moved by a plain return.
std::string html_report(const CodeReport& report, const PrettyPercents& percents) {
  SpilledText page;
  write_page(&page, report, percents);
  return std::move(page.text);
}

// The file has to be set before writing starts, so that the spills along the way have somewhere to
// go. The footer is appended after the last spill, which is why finish() must come at the end.
void print_html_report(FILE* out, const CodeReport& report, const PrettyPercents& percents) {
  SpilledText page;
  page.file = out;
  write_page(&page, report, percents);
  page.finish();
}

}  // namespace keldo
