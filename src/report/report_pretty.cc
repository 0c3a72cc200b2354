#include "report_pretty.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "fatal.h"
#include "number_text.h"

namespace keldo {

namespace {

// A number that is not finite (a statistic of weights that cancel out, say) is shown as "-".
std::string format(const char* pattern, double value) {
  if (!std::isfinite(value)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string whole(int64_t value) { return std::to_string(value); }
// A weighted count: the exact sum of a weight field, in full, or the double to two places.
std::string weighted_text(const CodeTable& table, double value, WeightSum exact) {
  return table.weight_places >= 0 ? decimal_text(exact, table.weight_places)
                                  : format("%.2f", value);
}
std::string percent_text(double part, double whole_value) {
  const double value = share(part, whole_value);
  return std::isnan(value) ? std::string("-") : format("%.1f", value);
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

// Rows of cells, each column as wide as its widest cell; the first `left` columns are aligned
// left, the rest right. An empty row is a rule.
struct Grid {
  std::vector<std::vector<std::string>> rows;
  size_t left = 1;

  void add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
  void rule() { rows.emplace_back(); }

  void render(std::string* out) const {
    std::vector<size_t> widths;
    for (const auto& row : rows)
      for (size_t j = 0; j < row.size(); ++j) {
        if (widths.size() <= j) widths.resize(j + 1);
        widths[j] = std::max(widths[j], width_of(row[j]));
      }
    size_t total = 0;
    for (const size_t w : widths) total += w;
    total += widths.empty() ? 0 : 2 * (widths.size() - 1);
    for (const auto& row : rows) {
      if (row.empty()) {
        out->append(total, '-').push_back('\n');
        continue;
      }
      std::string line;
      for (size_t j = 0; j < row.size(); ++j) {
        if (j > 0) line.append("  ");
        const size_t pad = widths[j] - width_of(row[j]);
        if (j < left) {
          line.append(row[j]).append(pad, ' ');
        } else {
          line.append(pad, ' ').append(row[j]);
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out->append(line).push_back('\n');
    }
  }
};

std::string title_of(const CodeReport& report, const CodeTable& table) {
  std::string title = table.row.name;
  if (table.column) title.append(" by ").append(table.column->name);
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

std::string code_heading(const CodeCount& c) {
  std::string text = std::to_string(c.code);
  if (c.label != nullptr) text.append(" ").append(shown_label(c.label));
  return text;
}

void one_way(std::string* out, const CodeTable& table) {
  Grid grid;
  grid.left = 2;
  std::vector<std::string> head = {"Code", "Label", "Count"};
  if (table.weighted) head.push_back("Weighted");
  head.push_back("Valid %");
  head.push_back("Cum. %");
  grid.add(head);
  grid.rule();
  Cumulative cumulative{table.weight_places};
  for (const CodeCount& c : table.rows) {
    cumulative.add(c.weighted, c.exact);
    std::vector<std::string> row = {std::to_string(c.code), shown_label(c.label), whole(c.cases)};
    if (table.weighted) row.push_back(weighted_text(table, c.weighted, c.exact));
    row.push_back(percent_text(c.weighted, table.weighted_total));
    row.push_back(percent_text(cumulative.value, table.weighted_total));
    grid.add(row);
  }
  grid.rule();
  std::vector<std::string> total = {"Total", "", whole(table.counted)};
  if (table.weighted) total.push_back(weighted_text(table, table.weighted_total, table.exact_total));
  total.push_back(table.counted > 0 ? "100.0" : "-");
  grid.add(total);
  grid.render(out);
}

void two_way(std::string* out, const CodeTable& table, const PrettyPercents& percents) {
  Grid grid;
  grid.left = 2;
  std::vector<std::string> head = {table.row.name + " \\ " + table.column->name, ""};
  for (const CodeCount& c : table.columns) head.push_back(code_heading(c));
  head.push_back("Total");
  grid.add(head);
  grid.rule();
  // The cells of a row, found as the cells go by in row order.
  size_t at = 0;
  const auto lines_of = [&](const std::string& heading, const std::vector<const CellCount*>& cells,
                            const CodeCount& margin, bool is_total) {
    std::vector<std::string> counts = {heading, "count"};
    std::vector<std::string> weighted = {"", "weighted"};
    std::vector<std::string> row_pct = {"", "row %"};
    std::vector<std::string> column_pct = {"", "column %"};
    std::vector<std::string> total_pct = {"", "total %"};
    for (size_t j = 0; j < table.columns.size(); ++j) {
      const CodeCount& column = table.columns[j];
      const double w = cells[j] ? cells[j]->weighted : is_total ? column.weighted : 0.0;
      const WeightSum exact = cells[j] ? cells[j]->exact : is_total ? column.exact : 0;
      const int64_t n = cells[j] ? cells[j]->cases : is_total ? column.cases : 0;
      counts.push_back(whole(n));
      weighted.push_back(weighted_text(table, w, exact));
      row_pct.push_back(percent_text(w, margin.weighted));
      column_pct.push_back(percent_text(w, column.weighted));
      total_pct.push_back(percent_text(w, table.weighted_total));
    }
    counts.push_back(whole(margin.cases));
    weighted.push_back(weighted_text(table, margin.weighted, margin.exact));
    row_pct.push_back(percent_text(margin.weighted, margin.weighted));
    column_pct.push_back(percent_text(margin.weighted, table.weighted_total));
    total_pct.push_back(percent_text(margin.weighted, table.weighted_total));
    grid.add(counts);
    if (table.weighted) grid.add(weighted);
    if (percents.row) grid.add(row_pct);
    if (percents.column) grid.add(column_pct);
    if (percents.total) grid.add(total_pct);
    grid.rule();
  };
  for (const CodeCount& row : table.rows) {
    std::vector<const CellCount*> cells(table.columns.size(), nullptr);
    size_t j = 0;
    for (; at < table.cells.size() && table.cells[at].row == row.code; ++at) {
      while (table.columns[j].code != table.cells[at].column) ++j;
      cells[j] = &table.cells[at];
    }
    lines_of(code_heading(row), cells, row, false);
  }
  CodeCount all;
  all.cases = table.counted;
  all.weighted = table.weighted_total;
  all.exact = table.exact_total;
  lines_of("Total", std::vector<const CellCount*>(table.columns.size(), nullptr), all, true);
  grid.render(out);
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
    out->append(", df ").append(whole(s.df)).append(", p ").append(format("%.4g", s.chi_square_p));
    out->append(basis).append("\n");
    out->append("Likelihood-ratio chi-square ").append(format("%.4f", s.likelihood_ratio));
    out->append(", df ").append(whole(s.df)).append(", p ");
    out->append(format("%.4g", s.likelihood_ratio_p)).append("\n");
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

std::string pretty_report(const CodeReport& report, const PrettyPercents& percents) {
  for (const CodeTable& table : report.tables)
    if (table.column)
      check_pretty_size(table.row.name + " by " + table.column->name,
                        static_cast<int64_t>(table.rows.size()),
                        static_cast<int64_t>(table.columns.size()));
  std::string out;
  for (size_t t = 0; t < report.tables.size(); ++t) {
    const CodeTable& table = report.tables[t];
    if (t > 0) out.push_back('\n');
    const std::string title = title_of(report, table);
    out.append(title).push_back('\n');
    out.append(width_of(title), '=').push_back('\n');
    if (table.column)
      two_way(&out, table, percents);
    else
      one_way(&out, table);
    out.append("Records ").append(whole(table.records)).append(": counted ");
    out.append(whole(table.counted)).append(", missing ").append(whole(table.missing));
    out.append(", filtered ").append(whole(table.filtered));
    if (table.weight_places >= 0)
      out.append(", invalid weight ").append(whole(table.invalid_weight));
    out.append("\n");
    if (table.column) statistics(&out, two_way_statistics(table));
  }
  return out;
}

void print_pretty_report(FILE* out, const CodeReport& report, const PrettyPercents& percents) {
  const std::string text = pretty_report(report, percents);
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace keldo
