#include "report_delimited.h"

#include <cmath>
#include <string_view>
#include <type_traits>

#include "number_text.h"

namespace keldo {

namespace {

constexpr std::string_view kHeader =
    "table,row_variable,row_code,row_label,column_variable,column_code,column_label,count,"
    "weighted,percent,row_percent,column_percent,cumulative_percent";

struct Line {
  Delimited format;
  std::string* out;
  bool first = true;

  void separate() {
    if (!first) out->push_back(format == Delimited::kCsv ? ',' : '\t');
    first = false;
  }
  void text(std::string_view field) {
    separate();
    append_delimited_text(out, format, field);
  }
  void label(const std::string* label) { text(label != nullptr ? std::string_view(*label) : ""); }
  void empty() { separate(); }
  template <class Number>
  void number(Number value) {
    separate();
    // A share of a total of 0 has no value: the field is left empty.
    if constexpr (std::is_floating_point_v<Number>)
      if (!std::isfinite(value)) return;
    append_number(out, value);
  }
  // A weighted count: the exact sum of a weight field, in full, or the double.
  void weighted(const CodeTable& table, double value, WeightSum exact) {
    if (!table.weighted) return empty();
    if (table.weight_places < 0) return number(value);
    separate();
    out->append(decimal_text(exact, table.weight_places));
  }
  void end() { out->push_back('\n'); }
};

}  // namespace

void append_delimited_text(std::string* out, Delimited format, std::string_view field) {
  if (format == Delimited::kCsv) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
      out->append(field);
      return;
    }
    out->push_back('"');
    for (const char c : field) {
      if (c == '"') out->push_back('"');
      out->push_back(c);
    }
    out->push_back('"');
    return;
  }
  for (const char c : field) {
    switch (c) {
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\\': out->append("\\\\"); break;
      default: out->push_back(c);
    }
  }
}

std::string delimited_report(const CodeReport& report, Delimited format) {
  std::string out;
  if (format == Delimited::kCsv) {
    out.append(kHeader);
  } else {
    for (const char c : kHeader) out.push_back(c == ',' ? '\t' : c);
  }
  out.push_back('\n');
  for (size_t t = 0; t < report.tables.size(); ++t) {
    const CodeTable& table = report.tables[t];
    const int64_t number = static_cast<int64_t>(t + 1);
    if (!table.column) {
      for (const CodeCount& c : table.rows) {
        Line line{format, &out};
        line.number(number);
        line.text(table.row.name);
        line.number(c.code);
        line.label(c.label);
        line.empty();
        line.empty();
        line.empty();
        line.number(c.cases);
        line.weighted(table, c.weighted, c.exact);
        line.number(c.valid_percent);  // empty for a missing code shown
        line.empty();
        line.empty();
        line.number(c.cumulative_percent);
        line.end();
      }
      continue;
    }
    size_t row = 0;
    for (const CellCount& cell : table.cells) {
      while (table.rows[row].code != cell.row) ++row;
      const size_t low = column_position(table, cell.column);
      Line line{format, &out};
      line.number(number);
      line.text(table.row.name);
      line.number(cell.row);
      line.label(table.rows[row].label);
      line.text(table.column->name);
      line.number(cell.column);
      line.label(table.columns[low].label);
      line.number(cell.cases);
      line.weighted(table, cell.weighted, cell.exact);
      line.number(share(cell.weighted, table.weighted_total));
      line.number(share(cell.weighted, table.rows[row].weighted));
      line.number(share(cell.weighted, table.columns[low].weighted));
      line.empty();
      line.end();
    }
  }
  return out;
}

void print_delimited_report(FILE* out, const CodeReport& report, Delimited format) {
  const std::string text = delimited_report(report, format);
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace keldo
