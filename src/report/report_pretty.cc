#include "report_pretty.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fatal.h"
#include "number_text.h"
#include "spilled_text.h"

namespace keldo {

namespace {

// A number that is not finite (a statistic of weights that cancel out, say) is shown as "-".
std::string format(const char* pattern, double value) {
  if (!std::isfinite(value)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// A count with thousands separators.
std::string whole(int64_t value) { return thousands(value); }
// A weighted count with thousands separators and at most two decimals: the exact sum of a
// weight field rounded to them (half to even), or the double.
std::string weighted_text(const CodeTable& table, double value, WeightSum exact) {
  if (table.weight_places >= 0)
    return grouped(
        rounded_decimal_text(exact, table.weight_places, std::min(table.weight_places, 2)));
  const std::string text = format("%.2f", value);
  return text == "-" ? text : grouped(text);
}
// A p-value to four significant digits, or "< 0.0001".
std::string p_value_text(double p) { return p < 0.0001 ? "< 0.0001" : format("%.4g", p); }
std::string percent_text(double value) {
  return std::isnan(value) ? std::string("-") : format("%.1f", value);
}
std::string percent_text(double part, double whole_value) {
  return percent_text(share(part, whole_value));
}

// The margin of error of an estimate under it: "± 1,234.56" (a weighted count, two decimals)
// or "± 1.2" (a percentage); nothing where there is none.
std::string moe_text(const Estimate* error, bool percent) {
  if (error == nullptr || !std::isfinite(error->moe)) return "";
  const std::string text = format(percent ? "%.1f" : "%.2f", error->moe);
  return "\xC2\xB1 " + (percent ? text : grouped(text));
}

// The width of a text on a terminal: its UTF-8 characters (a byte of another encoding counts
// as one).
size_t width_of(std::string_view text) {
  size_t width = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  return width;
}

// A label as one line of a terminal: tabs and other control characters shown as blanks.
std::string shown_label(const std::string* label) {
  if (label == nullptr) return {};
  std::string out = *label;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

// The first `count` characters of `text` (UTF-8 characters; a byte of another encoding counts as
// one), as a byte length.
size_t bytes_of_characters(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
  }
  return at;
}

// `text` in lines of at most `width` characters, broken at blanks where it can be, inside a
// word longer than a line where it cannot.
std::vector<std::string> wrapped(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && width_of(line) + 1 + width_of(word) <= width) {
      line.append(" ").append(word);
      continue;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
    while (width_of(word) > width) {
      const size_t cut = bytes_of_characters(word, width);
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
    }
    line = std::string(word);
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

// Rows of cells, each column as wide as its widest cell; the first `left` columns are aligned
// left, the rest right. An empty row is a rule. Where the columns would make lines wider than
// `width` (0: no limit), the texts that may wrap (the cells of the columns `wrapping`, and of the
// first row past the first `left` columns when `wrap_head`) are broken into lines, no column
// made narrower than its cells that do not wrap or than kNarrowest; a table that still does not
// fit is as narrow as that. The cells' texts are kept side by side in one string, so that a grid
// of many cells takes little more than its text.
struct Grid {
  static constexpr size_t kNarrowest = 8;
  std::string texts;
  std::vector<uint32_t> ends;      // where each cell's text ends in `texts`
  std::vector<uint32_t> row_ends;  // where each row's cells end in `ends`
  size_t left = 1;
  size_t width = 0;
  std::vector<size_t> wrapping;
  bool wrap_head = false;
  bool flow_first = false;  // the first column's wrapped texts flow into the empty cells below

  void add(const std::vector<std::string>& row) {
    for (const std::string& text : row) {
      texts.append(text);
      ends.push_back(static_cast<uint32_t>(texts.size()));
    }
    row_ends.push_back(static_cast<uint32_t>(ends.size()));
  }
  void rule() { row_ends.push_back(static_cast<uint32_t>(ends.size())); }

  size_t rows() const { return row_ends.size(); }
  size_t first_cell(size_t i) const { return i == 0 ? 0 : row_ends[i - 1]; }
  size_t cells_of(size_t i) const { return row_ends[i] - first_cell(i); }
  std::string_view cell(size_t i, size_t j) const {
    const size_t k = first_cell(i) + j;
    const size_t begin = k == 0 ? 0 : ends[k - 1];
    return std::string_view(texts).substr(begin, ends[k] - begin);
  }

  bool wraps(size_t i, size_t j) const {
    return std::find(wrapping.begin(), wrapping.end(), j) != wrapping.end() ||
           (wrap_head && i == 0 && j >= left);
  }

  // Writes the grid out a line at a time.
  void render(SpilledText* text) const {
    std::string* out = &text->text;
    std::vector<size_t> widths, fixed;
    for (size_t i = 0; i < rows(); ++i)
      for (size_t j = 0; j < cells_of(i); ++j) {
        if (widths.size() <= j) widths.resize(j + 1), fixed.resize(j + 1);
        const size_t w = width_of(cell(i, j));
        widths[j] = std::max(widths[j], w);
        if (!wraps(i, j)) fixed[j] = std::max(fixed[j], w);
      }
    const auto total_of = [](const std::vector<size_t>& w) {
      size_t total = 0;
      for (const size_t x : w) total += x;
      return total + (w.empty() ? 0 : 2 * (w.size() - 1));
    };
    if (width > 0 && total_of(widths) > width) {
      // The widest texts that wrap are cut down to a width they all keep to, as wide as fits.
      const std::vector<size_t> natural = widths;
      size_t cap = *std::max_element(natural.begin(), natural.end());
      for (; cap > kNarrowest; --cap) {
        for (size_t j = 0; j < widths.size(); ++j)
          widths[j] = std::max(fixed[j], std::min(natural[j], std::max(cap, kNarrowest)));
        if (total_of(widths) <= width) break;
      }
      for (size_t j = 0; j < widths.size(); ++j)
        widths[j] = std::max(fixed[j], std::min(natural[j], std::max(cap, kNarrowest)));
    }
    const size_t total = total_of(widths);
    // A wrapped heading of the first column flows down into the rows below it that leave that
    // column empty, up to the next rule, before it takes lines of its own: the lines of the
    // first column of the rows it wraps or flows into, by row.
    std::map<size_t, std::vector<std::string>> first;
    for (size_t i = 0; i < rows(); ++i) {
      if (cells_of(i) == 0 || !flow_first || first.count(i) > 0) continue;
      if (width_of(cell(i, 0)) <= widths[0]) continue;  // the text as it is
      std::vector<std::string> lines = wrapped(cell(i, 0), widths[0]);
      size_t k = i;
      first[k] = {lines[0]};
      for (size_t at = 1; at < lines.size(); ++at) {
        if (k + 1 < rows() && cells_of(k + 1) > 0 && cell(k + 1, 0).empty()) {
          first[++k] = {lines[at]};
        } else {
          first[k].push_back(lines[at]);
        }
      }
    }
    std::vector<std::vector<std::string>> cells;
    std::string line;
    for (size_t i = 0; i < rows(); ++i) {
      const size_t count = cells_of(i);
      if (count == 0) {
        out->append(total, '-').push_back('\n');
        text->spill();
        continue;
      }
      cells.assign(count, {});
      size_t height = 1;
      for (size_t j = 0; j < count; ++j) {
        const std::string_view c = cell(i, j);
        const auto flowed = j == 0 && flow_first ? first.find(i) : first.end();
        if (flowed != first.end()) {
          cells[j] = flowed->second;
        } else if (!(j == 0 && flow_first) && width_of(c) > widths[j]) {
          cells[j] = wrapped(c, widths[j]);
        } else {
          cells[j] = {std::string(c)};
        }
        height = std::max(height, cells[j].size());
      }
      for (size_t k = 0; k < height; ++k) {
        line.clear();
        for (size_t j = 0; j < count; ++j) {
          if (j > 0) line.append("  ");
          const std::string_view t = k < cells[j].size() ? std::string_view(cells[j][k]) : "";
          const size_t pad = widths[j] - std::min(widths[j], width_of(t));
          if (j < left) {
            line.append(t).append(pad, ' ');
          } else {
            line.append(pad, ' ').append(t);
          }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out->append(line).push_back('\n');
      }
      text->spill();
    }
  }
};

std::string title_of(const CodeReport& report, const CodeTable& table) {
  std::string title = table_name(table);
  if (table.weighted) title.append(", weighted");
  if (!report.conditions.empty()) {
    title.append(" (");
    for (size_t i = 0; i < report.conditions.size(); ++i) {
      if (i > 0) title.append(" and ");
      title.append(report.conditions[i]);
    }
    title.append(")");
  }
  return title;
}

// A code's label, and "(missing)" after it for a missing value shown as a code.
std::string label_text(const CodeCount& c) {
  std::string text = shown_label(c.label);
  if (c.missing) text.append(text.empty() ? "(missing)" : " (missing)");
  return text;
}

std::string code_heading(const CodeCount& c) {
  std::string text = std::to_string(c.code);
  const std::string label = label_text(c);
  if (!label.empty()) text.append(" ").append(label);
  return text;
}

void one_way(SpilledText* text, const CodeTable& table, size_t width) {
  std::string* out = &text->text;
  Grid grid;
  grid.left = 2;
  grid.width = width;
  grid.wrapping = {1};
  std::vector<std::string> head = {"Code", "Label", "Count"};
  if (table.weighted) head.push_back("Weighted");
  head.push_back("Percent");
  head.push_back("Valid %");
  head.push_back("Cum. %");
  grid.add(head);
  grid.rule();
  for (const CodeCount& c : table.rows) {
    std::vector<std::string> row = {std::to_string(c.code), label_text(c), whole(c.cases)};
    if (table.weighted) row.push_back(weighted_text(table, c.weighted, c.exact));
    row.push_back(percent_text(c.percent));
    // A missing code shown is no part of the counted cases.
    row.push_back(c.missing ? "" : percent_text(c.valid_percent));
    row.push_back(c.missing ? "" : percent_text(c.cumulative_percent));
    grid.add(row);
    // With replicate weights, the margins of error under the estimates.
    if (table.errors != nullptr) {
      const CodeErrors* e = code_errors(table.errors->rows, c.code);
      // Under Weighted and Valid % (a replicate-weighted table is weighted by a field).
      grid.add({"", "", "", moe_text(e ? &e->weighted : nullptr, false), "",
                moe_text(e ? &e->percent : nullptr, true), ""});
    }
  }
  grid.rule();
  std::vector<std::string> total = {"Total", "", whole(table.counted)};
  if (table.weighted) total.push_back(weighted_text(table, table.weighted_total, table.exact_total));
  total.push_back(percent_text(table.counted_percent));
  total.push_back(table.counted > 0 ? "100.0" : "-");
  grid.add(total);
  if (table.errors != nullptr) grid.add({"", "", "", moe_text(&table.errors->total, false)});
  grid.render(text);
  // Missing cases carry no weight: the shares of every case are of cases.
  if (table.weighted) out->append("Percent: of the cases not filtered, unweighted\n");
}

void two_way(SpilledText* report, const CodeTable& table, const PrettyPercents& percents,
             size_t width) {
  Grid grid;
  grid.left = 2;
  grid.width = width;
  grid.wrapping = {0};
  grid.wrap_head = true;
  grid.flow_first = true;
  std::vector<std::string> head = {table.row.name + " \\ " + table.column->name, ""};
  for (const CodeCount& c : table.columns) head.push_back(code_heading(c));
  head.push_back("Total");
  grid.add(head);
  grid.rule();
  const auto lines_of = [&](const std::string& heading, const std::vector<const CellCount*>& cells,
                            const CodeCount& margin, bool is_total) {
    std::vector<std::string> counts = {heading, "count"};
    std::vector<std::string> weighted = {"", "weighted"};
    std::vector<std::string> row_pct = {"", "row %"};
    std::vector<std::string> column_pct = {"", "column %"};
    std::vector<std::string> total_pct = {"", "total %"};
    // With replicate weights, each estimate's margin of error on a line under it.
    const TableErrors* errors = table.errors.get();
    std::vector<std::string> weighted_moe(2), row_moe(2), column_moe(2), total_moe(2);
    const CodeErrors* margin_errors =
        errors == nullptr || is_total ? nullptr : code_errors(errors->rows, margin.code);
    for (size_t j = 0; j < table.columns.size(); ++j) {
      const CodeCount& column = table.columns[j];
      const double w = cells[j] ? cells[j]->weighted : is_total ? column.weighted : 0.0;
      const WeightSum exact = cells[j] ? exact_of(table, *cells[j]) : is_total ? column.exact : 0;
      const int64_t n = cells[j] ? cells[j]->cases : is_total ? column.cases : 0;
      counts.push_back(whole(n));
      weighted.push_back(weighted_text(table, w, exact));
      row_pct.push_back(percent_text(w, margin.weighted));
      column_pct.push_back(percent_text(w, column.weighted));
      total_pct.push_back(percent_text(w, table.weighted_total));
      if (errors == nullptr) continue;
      if (is_total) {
        const CodeErrors* e = code_errors(errors->columns, column.code);
        weighted_moe.push_back(moe_text(e ? &e->weighted : nullptr, false));
        row_moe.push_back(moe_text(e ? &e->percent : nullptr, true));
        column_moe.emplace_back();
        total_moe.push_back(moe_text(e ? &e->percent : nullptr, true));
        continue;
      }
      const CellErrors* e = cells[j] ? cell_errors(*errors, cells[j]->row, column.code) : nullptr;
      weighted_moe.push_back(moe_text(e ? &e->weighted : nullptr, false));
      row_moe.push_back(moe_text(e ? &e->row_percent : nullptr, true));
      column_moe.push_back(moe_text(e ? &e->column_percent : nullptr, true));
      total_moe.push_back(moe_text(e ? &e->percent : nullptr, true));
    }
    counts.push_back(whole(margin.cases));
    weighted.push_back(weighted_text(table, margin.weighted, margin.exact));
    row_pct.push_back(percent_text(margin.weighted, margin.weighted));
    column_pct.push_back(percent_text(margin.weighted, table.weighted_total));
    total_pct.push_back(percent_text(margin.weighted, table.weighted_total));
    if (errors != nullptr) {
      weighted_moe.push_back(
          moe_text(is_total ? &errors->total : margin_errors ? &margin_errors->weighted : nullptr,
                   false));
      row_moe.emplace_back();
      column_moe.push_back(moe_text(margin_errors ? &margin_errors->percent : nullptr, true));
      total_moe.push_back(moe_text(margin_errors ? &margin_errors->percent : nullptr, true));
    }
    // A line of margins of error, where it has one.
    const auto add_errors = [&](const std::vector<std::string>& line) {
      if (errors == nullptr) return;
      for (const std::string& text : line)
        if (!text.empty()) return grid.add(line);
    };
    grid.add(counts);
    if (table.weighted) grid.add(weighted);
    add_errors(weighted_moe);
    if (percents.row) grid.add(row_pct);
    if (percents.row) add_errors(row_moe);
    if (percents.column) grid.add(column_pct);
    if (percents.column) add_errors(column_moe);
    if (percents.total) grid.add(total_pct);
    if (percents.total) add_errors(total_moe);
    grid.rule();
  };
  // The cells of a row, found as the cells go by in row order.
  size_t at = 0;
  for (const CodeCount& row : table.rows)
    lines_of(code_heading(row), row_cells(table, row, &at), row, false);
  CodeCount all;
  all.cases = table.counted;
  all.weighted = table.weighted_total;
  all.exact = table.exact_total;
  lines_of("Total", std::vector<const CellCount*>(table.columns.size(), nullptr), all, true);
  grid.render(report);
}

// The design-based tests of replicate weights.
void design_tests(std::string* out, const RaoScottTest& t) {
  if (!t.defined) {
    out->append("Design-based tests: none for this table\n");
    return;
  }
  out->append("Rao-Scott chi-square ").append(format("%.4f", t.chi_square));
  out->append(", df ").append(whole(t.chi_square_df)).append(", p ");
  out->append(p_value_text(t.chi_square_p)).append("\n");
  out->append("Rao-Scott F ").append(format("%.4f", t.f)).append(", df ");
  out->append(format("%.2f", t.f_numerator_df)).append(" and ");
  out->append(format("%.2f", t.f_denominator_df)).append(", p ");
  out->append(p_value_text(t.f_p)).append("\n");
}

void statistics(std::string* out, const TableStatistics& s) {
  const std::string basis = s.from_weighted ? " (from the weighted counts)" : "";
  if (s.normalised_to >= 0)
    out->append("statistics: weights normalised to ")
        .append(thousands(s.normalised_to))
        .append(" cases\n");
  if (!s.has_df) {
    out->append("Statistics: none without a degree of freedom\n");
  } else {
    out->append("Pearson chi-square ").append(format("%.4f", s.chi_square));
    out->append(", df ").append(whole(s.df)).append(", p ").append(p_value_text(s.chi_square_p));
    out->append(basis).append("\n");
    out->append("Likelihood-ratio chi-square ").append(format("%.4f", s.likelihood_ratio));
    out->append(", df ").append(whole(s.df)).append(", p ");
    out->append(p_value_text(s.likelihood_ratio_p)).append("\n");
    out->append("Cramer's V ").append(format("%.4f", s.cramers_v)).append("\n");
  }
  if (s.has_expected) {
    out->append("Smallest expected count ").append(format("%.2f", s.min_expected));
    out->append(", cells expected below 5: ").append(whole(s.expected_below_5)).append("\n");
  }
}

}  // namespace

void check_pretty_size(std::string_view name, int64_t rows, int64_t columns) {
  // rows * columns > most, without the product: rows > most / columns.
  if (columns > 0 && rows > kPrettyMostCells / columns)
    throw too_large_for_pretty(name, rows, columns, kPrettyMostCells);
}

namespace {

// The report into `text`, a table at a time.
void write_pretty(SpilledText* text, const CodeReport& report, const PrettyPercents& percents,
                  int width) {
  for (const CodeTable& table : report.tables)
    if (table.column)
      check_pretty_size(table_name(table), static_cast<int64_t>(table.rows.size()),
                        static_cast<int64_t>(table.columns.size()));
  std::string& out = text->text;
  for (size_t t = 0; t < report.tables.size(); ++t) {
    const CodeTable& table = report.tables[t];
    if (t > 0) out.push_back('\n');
    const std::string title = title_of(report, table);
    out.append(title).push_back('\n');
    out.append(width_of(title), '=').push_back('\n');
    if (report.replicates.replicates > 0)
      out.append("\xC2\xB1 margins of error at ")
          .append(format("%g", report.design.confidence))
          .append("% confidence, from ")
          .append(std::to_string(report.replicates.replicates))
          .append(" replicate weights (")
          .append(replicate_method_name(report.design))
          .append(")\n");
    const size_t most = width > 0 ? static_cast<size_t>(width) : 0;
    // A layered table: a block for each layer, headed by its codes, then the table over all.
    for (const CodeTable& layer : table.layers) {
      out.append("\n").append(layer_heading(table, layer, shown_label)).append("\n");
      two_way(text, layer, percents, most);
      out.append("Counted ").append(whole(layer.counted)).append("\n");
      statistics(&out, two_way_statistics(layer));
      if (layer.errors != nullptr) design_tests(&out, layer.errors->tests);
    }
    if (!table.layer_variables.empty()) out.append("\nAll layers\n");
    if (table.column)
      two_way(text, table, percents, most);
    else
      one_way(text, table, most);
    out.append("Records ").append(whole(table.records)).append(": counted ");
    out.append(whole(table.counted)).append(", missing ").append(whole(table.missing));
    out.append(", filtered ").append(whole(table.filtered));
    if (table.weight_places >= 0)
      out.append(", invalid weight ").append(whole(table.invalid_weight));
    if (table.other_record_types >= 0)
      out.append("; other record types ").append(whole(table.other_record_types));
    out.append("\n");
    if (table.column) statistics(&out, two_way_statistics(table));
    if (table.column && table.errors != nullptr) design_tests(&out, table.errors->tests);
  }
}

}  // namespace

std::string pretty_report(const CodeReport& report, const PrettyPercents& percents, int width) {
  SpilledText text;
  write_pretty(&text, report, percents, width);
  return std::move(text.text);
}

void print_pretty_report(FILE* out, const CodeReport& report, const PrettyPercents& percents,
                         int width) {
  SpilledText text;
  text.file = out;
  write_pretty(&text, report, percents, width);
  text.finish();
}

}  // namespace keldo
