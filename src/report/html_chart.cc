/*
 * Draws a table's shares as an inline SVG bar chart, or writes a paragraph that says why there is
 * none. The checks for an empty table, too many bars and zero weights come first, because the
 * layout and the axis divide by these quantities. A one-way or two-way layout then turns codes
 * into bars and labels measured from the plot's left edge, thins the labels to the room they have,
 * and hands both to one SVG writer that adds the margins and the percentage scale. Texts travel as
 * shown text and are escaped only where they are written out, so escaping them earlier would
 * double it.
 */
#include "html_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "html_text.h"
#include "number_text.h"

namespace keldo {

namespace {

// The frame of a chart, in the units of its view box (pixels at its natural size).
constexpr double kTop = 12, kLeft = 52, kRight = 12, kPlotHeight = 200;
constexpr double kLabelLine = 14;  // a line of text under the bars
constexpr int kColours = 8;        // the classes c0 .. c7 of the page's style, a row's colour
// The width of a character of the axis's text, about, at its size.
constexpr double kCharacterWidth = 6.6;

// A bar to draw: where it stands and what it shows.
struct Bar {
  // Both are measured from the plot's left edge; append_svg adds kLeft, so a layout must not.
  double x = 0, width = 0;
  double percent = 0;  // NaN when the share has no value: then no bar is seen
  // Below kColours, since it becomes the class name c0 to c7.
  int colour = 0;
  // Written as it stands, so it may hold only text that needs no escaping, such as codes, and it
  // begins with a space to part it from the attribute before.
  std::string data;   // its data attributes but data-percent, as ` data-code="1"`
  std::string title;  // shown text
};

// A label under a bar or a group of bars.
struct AxisLabel {
  double x = 0;             // the middle
  std::string code, label;  // shown text; label empty when none fits
};

std::string number_text(double value) {
  std::string text;
  append_number(&text, value);
  return text;
}

std::string code_text(int64_t code) { return std::to_string(code); }

// Three decimals are enough for coordinates and keep the page small; percentages in the data
// attributes go through number_text instead, which loses nothing.
std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// The percentage axis: from `low` to `high` (low <= 0 <= high, not both 0), in steps of 1, 2,
// 2.5 or 5 times a power of ten, about five of them.
struct Axis {
  double low = 0, high = 0, step = 1;
};

// Picks the smallest round step that covers the range in five, then widens both ends to whole
// steps. For 0 to 43 the raw step is 8.6 and the magnitude 1; none of 1, 2, 2.5 and 5 reaches 8.6,
// so the step is 10 and the axis runs from 0 to 50. The range must not be empty, as the logarithm
// of 0 gives no usable step.
Axis axis_for(double low, double high) {
  const double raw = (high - low) / 5;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  Axis axis;
  axis.step = 10 * magnitude;
  for (const double m : {1.0, 2.0, 2.5, 5.0})
    if (m * magnitude >= raw) {
      axis.step = m * magnitude;
      break;
    }
  axis.low = std::floor(low / axis.step) * axis.step;
  axis.high = std::ceil(high / axis.step) * axis.step;
  if (axis.high == axis.low) axis.high = axis.low + axis.step;
  return axis;
}

// The labels of `labels` that fit under a step of `step` each: every one when their texts fit,
// otherwise every k-th, codes only.
void thin_labels(std::vector<AxisLabel>* labels, double step) {
  size_t widest = 1;
  for (const AxisLabel& label : *labels) widest = std::max(widest, characters_of(label.code));
  // The widest code with 6 pixels of air. Three characters take 25.8 pixels, so at a step of 6.4
  // every fifth label is kept.
  const double width = static_cast<double>(widest) * kCharacterWidth + 6;
  const size_t every = static_cast<size_t>(std::ceil(width / step));
  const size_t fit = static_cast<size_t>(std::max(0.0, (step - 4) / kCharacterWidth));
  std::vector<AxisLabel> kept;
  for (size_t i = 0; i < labels->size(); i += std::max<size_t>(1, every)) {
    AxisLabel label = (*labels)[i];
    // A second line of text appears only when no code was dropped and at least 3 characters fit.
    // The lower limit also matters to cut_text, which returns the whole text when asked for 0
    // characters.
    label.label = every <= 1 && fit >= 3 ? cut_text(label.label, fit) : std::string();
    kept.push_back(label);
  }
  *labels = std::move(kept);
}

// The SVG of `bars` over a plot `plot_width` wide, labelled `labels`, named by the figure's
// caption `caption_id`.
void append_svg(std::string* out, const std::vector<Bar>& bars,
                const std::vector<AxisLabel>& labels, double plot_width,
                std::string_view caption_id) {
  // Starting both at 0 keeps the 0% line on the axis even when the shares all lie on one side of
  // it.
  double low = 0, high = 0;
  for (const Bar& bar : bars) {
    // A share with no value must not reach the axis, where it would spoil the scale of the other
    // bars.
    if (!std::isfinite(bar.percent)) continue;
    low = std::min(low, bar.percent);
    high = std::max(high, bar.percent);
  }
  const Axis axis = axis_for(low, high);
  const double scale = kPlotHeight / (axis.high - axis.low);
  // SVG's y grows downwards, so the top of the plot is axis.high. On an axis from 0 to 50 the
  // scale is 4 pixels per percent and the 0% line is at 12 + 200 = 212.
  const double base = kTop + axis.high * scale;  // the line of 0%
  // Room for the second line is added only if some label survived thinning.
  bool second_line = false;
  for (const AxisLabel& label : labels) second_line |= !label.label.empty();
  const double width = kLeft + plot_width + kRight;
  const double height = kTop + kPlotHeight + kLabelLine * (second_line ? 2 : 1) + 8;
  out->append("<svg class=\"chart\" viewBox=\"0 0 ").append(fixed(width)).append(" ");
  out->append(fixed(height)).append("\" width=\"").append(fixed(width));
  out->append("\" height=\"").append(fixed(height)).append("\" role=\"img\" aria-labelledby=\"");
  out->append(caption_id).append("\">\n<g class=\"grid\">\n");
  // Rounded, not truncated: a quotient that comes out just under a whole number would lose the top
  // line.
  const int ticks = static_cast<int>(std::lround((axis.high - axis.low) / axis.step));
  for (int i = 0; i <= ticks; ++i) {
    const double value = axis.low + i * axis.step;
    const std::string y = fixed(kTop + (axis.high - value) * scale);
    out->append("<line x1=\"").append(fixed(kLeft)).append("\" x2=\"");
    out->append(fixed(kLeft + plot_width)).append("\" y1=\"").append(y);
    out->append("\" y2=\"").append(y).append("\"/><text x=\"").append(fixed(kLeft - 6));
    out->append("\" y=\"").append(y).append("\" dy=\"0.32em\" text-anchor=\"end\">");
    out->append(html_number("%g", value == 0 ? 0.0 : value)).append("%</text>\n");
  }
  out->append("</g>\n<g class=\"bars\">\n");
  for (const Bar& bar : bars) {
    const bool shown = std::isfinite(bar.percent);
    // A bar without a value is still written with height 0, so its codes and title stay in the
    // page; only data-percent is left out.
    const double size = shown ? std::abs(bar.percent) * scale : 0;
    // A rectangle cannot have a negative height, so the size is absolute and the sign decides the
    // side: 25% at 4 pixels per percent starts 100 above the 0% line, and a negative share hangs
    // from it.
    const double top = shown && bar.percent > 0 ? base - size : base;
    out->append("<rect class=\"bar c").append(std::to_string(bar.colour)).append("\" x=\"");
    out->append(fixed(kLeft + bar.x)).append("\" y=\"").append(fixed(top));
    out->append("\" width=\"").append(fixed(bar.width)).append("\" height=\"");
    out->append(fixed(size)).append("\"").append(bar.data);
    if (shown) out->append(" data-percent=\"").append(number_text(bar.percent)).append("\"");
    out->append("><title>");
    append_escaped(out, bar.title);
    out->append("</title></rect>\n");
  }
  // Drawn after the bars so that the 0% line lies over their edges.
  out->append("</g>\n<g class=\"axis\">\n<line x1=\"").append(fixed(kLeft)).append("\" x2=\"");
  out->append(fixed(kLeft + plot_width)).append("\" y1=\"").append(fixed(base));
  out->append("\" y2=\"").append(fixed(base)).append("\"/>\n");
  // Counted from the bottom of the plot, not from the 0% line, so that labels stay clear of bars
  // below 0.
  const double under = kTop + kPlotHeight + kLabelLine;
  for (const AxisLabel& label : labels) {
    const std::string x = fixed(kLeft + label.x);
    out->append("<text x=\"").append(x).append("\" y=\"").append(fixed(under));
    out->append("\" text-anchor=\"middle\">");
    append_escaped(out, label.code);
    out->append("</text>\n");
    if (label.label.empty()) continue;
    out->append("<text class=\"label\" x=\"").append(x).append("\" y=\"");
    out->append(fixed(under + kLabelLine)).append("\" text-anchor=\"middle\">");
    append_escaped(out, label.label);
    out->append("</text>\n");
  }
  out->append("</g>\n</svg>\n");
}

// The code, then its label if it has one. The result is shown text, not yet escaped.
std::string heading_of(const CodeCount& c) {
  std::string text = code_text(c.code);
  if (c.label != nullptr) text.append(" ").append(shown_text(*c.label));
  return text;
}

std::string percent_title(double percent) {
  return std::isfinite(percent) ? html_number("%.1f", percent) + "%" : "no percentage";
}

// The reason goes in unescaped, so it must be plain text of the program's own, without a table's
// names or labels.
void no_chart(std::string* out, std::string_view why) {
  out->append("<p class=\"no-chart\">No chart: ").append(why).append(".</p>\n");
}

// The index of the cell of `table` in row `row` and column `column` of its grid, for each row
// and column by their places in rows and columns; -1 where no cell is held.
std::vector<int64_t> grid_of(const CodeTable& table) {
  const size_t columns = table.columns.size();
  // Row by row: the cell in row i and column j is at i * columns + j. A combination without a cell
  // keeps -1, which two_way_chart reads as a weight of 0.
  std::vector<int64_t> grid(table.rows.size() * columns, -1);
  for (size_t i = 0; i < table.cells.size(); ++i) {
    const CellCount& cell = table.cells[i];
    grid[row_position(table, cell.row) * columns + column_position(table, cell.column)] =
        static_cast<int64_t>(i);
  }
  return grid;
}

// Gives each code a slot of equal width with its bar in the middle, in the order of the table's
// rows.
void one_way_chart(std::string* out, const CodeTable& table, const std::string& caption_id) {
  const size_t n = table.rows.size();
  // About 640 pixels are shared out, within 3 to 80 a slot: 4 codes get 80 each, 100 codes get
  // 6.4, and 240 codes get 3, which makes the plot 720 wide.
  const double step = std::max(3.0, std::min(80.0, 640.0 / static_cast<double>(n)));
  const double width = std::max(1.5, step * 0.62);
  std::vector<Bar> bars;
  std::vector<AxisLabel> labels;
  for (size_t i = 0; i < n; ++i) {
    const CodeCount& c = table.rows[i];
    Bar bar;
    bar.x = static_cast<double>(i) * step + (step - width) / 2;
    bar.width = width;
    bar.percent = share(c.weighted, table.weighted_total);
    bar.data = " data-code=\"" + code_text(c.code) + "\"";
    bar.title = heading_of(c) + ": " + percent_title(bar.percent);
    bars.push_back(bar);
    labels.push_back({(static_cast<double>(i) + 0.5) * step, code_text(c.code),
                      c.label != nullptr ? shown_text(*c.label) : std::string()});
  }
  thin_labels(&labels, step);
  append_svg(out, bars, labels, static_cast<double>(n) * step, caption_id);
}

// Lays out a group per column with a bar per row; each bar is the cell's share of its own column's
// weight, so the groups can be compared whatever their sizes.
void two_way_chart(std::string* out, const CodeTable& table, const std::string& caption_id) {
  const size_t rows = table.rows.size(), columns = table.columns.size();
  // The plot's 560 pixels are shared by all cells, within 2 to 28 a bar. With 2 rows and 3 columns
  // a bar is 28, the gap 28 and a group 84, so the plot is 252 wide.
  const double bar_width =
      std::max(2.0, std::min(28.0, 560.0 / static_cast<double>(rows * columns)));
  const double gap = std::max(bar_width, 8.0);
  const double group = static_cast<double>(rows) * bar_width + gap;
  const std::vector<int64_t> grid = grid_of(table);
  std::vector<Bar> bars;
  std::vector<AxisLabel> labels;
  for (size_t j = 0; j < columns; ++j) {
    const CodeCount& column = table.columns[j];
    // Half the gap stands on each side of a group.
    const double left = static_cast<double>(j) * group + gap / 2;
    for (size_t i = 0; i < rows; ++i) {
      const CodeCount& row = table.rows[i];
      const int64_t at = grid[i * columns + j];
      Bar bar;
      bar.x = left + static_cast<double>(i) * bar_width;
      bar.width = bar_width;
      // Colours repeat from the ninth row on; the legend in append_chart must use the same
      // remainder to match.
      bar.colour = static_cast<int>(i % kColours);
      bar.percent =
          share(at < 0 ? 0.0 : table.cells[static_cast<size_t>(at)].weighted, column.weighted);
      bar.data = " data-row=\"" + code_text(row.code) + "\" data-column=\"" +
                 code_text(column.code) + "\"";
      bar.title = shown_text(table.column->name) + " " + heading_of(column) + ", " +
                  shown_text(table.row.name) + " " + heading_of(row) + ": " +
                  percent_title(bar.percent) + " of the column";
      bars.push_back(bar);
    }
    labels.push_back({left + static_cast<double>(rows) * bar_width / 2, code_text(column.code),
                      column.label != nullptr ? shown_text(*column.label) : std::string()});
  }
  // The room for a label here is a whole group, not a single bar.
  thin_labels(&labels, group);
  append_svg(out, bars, labels, static_cast<double>(columns) * group, caption_id);
}

}  // namespace

// The order of the checks matters: the layouts and the axis rely on a table that has bars and a
// total to take shares of.
void append_chart(std::string* out, const CodeTable& table, int number) {
  const size_t bars = table.column ? table.rows.size() * table.columns.size() : table.rows.size();
  if (bars == 0) return no_chart(out, "the table has no cases");
  if (bars > kChartMostBars) {
    no_chart(out, "its " + std::to_string(bars) + (table.column ? " cells" : " codes") +
                      " are more than the " + std::to_string(kChartMostBars) +
                      " bars a chart shows");
    return;
  }
  bool any_share = false;
  if (table.column) {
    // One column with weight is enough; bars of a column that adds up to 0 are drawn without a
    // value.
    for (const CodeCount& c : table.columns) any_share |= c.weighted != 0;
  } else {
    any_share = table.weighted_total != 0;
  }
  if (!any_share) return no_chart(out, "its weighted counts add up to 0");
  // The SVG names this id as its label and the caption carries it, so `number` must differ between
  // the charts of a page.
  const std::string caption_id = "chart-" + std::to_string(number);
  std::string caption;
  // append_html escapes the names here, so the finished caption is appended as it is.
  append_html(&caption, table.row.name);
  if (table.column) {
    std::string column;
    append_html(&column, table.column->name);
    caption = "Column percentages of " + caption + " in each code of " + column;
  } else {
    caption = "Valid percentages of " + caption;
  }
  out->append("<figure>\n");
  if (table.column)
    two_way_chart(out, table, caption_id);
  else
    one_way_chart(out, table, caption_id);
  out->append("<figcaption id=\"").append(caption_id).append("\">").append(caption);
  out->append("</figcaption>\n");
  if (table.column) {
    out->append("<ul class=\"legend\">\n");
    for (size_t i = 0; i < table.rows.size(); ++i) {
      out->append("<li><span class=\"swatch c").append(std::to_string(i % kColours));
      out->append("\"></span>");
      append_escaped(out, heading_of(table.rows[i]));
      out->append("</li>\n");
    }
    out->append("</ul>\n");
  }
  out->append("</figure>\n");
}

}  // namespace keldo
