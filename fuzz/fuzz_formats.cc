// Fuzz target: the json, csv and tsv renderers on tables made from the input.
//
// Input: a flags byte (bit 0: a weighted run; bit 1: the tables are two-way; bit 2: weighted
// counts are taken from the input's bytes as doubles, infinities and NaN included; bit 3: each
// two-way table also has one layer, itself, under a code of a third variable), then lines:
// the parameter file's name, the data file's name, a variable name, then one line per code or
// cell: two bytes of row code, two of column code, two of case count, in a weighted run eight
// of weighted count (with bit 2), and the rest the label (a line of one byte '-' has none).
// A line of "==" starts the next table.
//
// The JSON document must be valid JSON (checked by the small validator below: the grammar of
// RFC 8259, strings of valid UTF-8 without raw control characters); every CSV and TSV line must
// have the header's number of fields (CSV read with RFC 4180's quoting, TSV split at tabs);
// the pretty report is rendered too.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "count.h"
#include "report_model.h"
#include "fatal.h"
#include "fuzz_support.h"
#include "report_delimited.h"
#include "report_json.h"
#include "report_pretty.h"

namespace {

using keldo_fuzz::fail;

// A recursive-descent JSON validator.
struct Json {
  std::string_view text;
  size_t at = 0;
  int depth = 0;

  void space() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' ||
                                text[at] == '\r'))
      ++at;
  }
  bool literal(std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  bool digits() {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > start;
  }
  bool number() {
    if (at < text.size() && text[at] == '-') ++at;
    if (at < text.size() && text[at] == '0') {
      ++at;
    } else if (!digits()) {
      return false;
    }
    if (at < text.size() && text[at] == '.') {
      ++at;
      if (!digits()) return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (!literal("\"")) return false;
    while (at < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at;
        if (at >= text.size()) return false;
        const char e = text[at++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++at)
            if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])))
              return false;
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++at;
        continue;
      }
      // UTF-8: the lead byte's length, continuation bytes, no overlong or surrogate forms.
      size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      if (length == 0 || at + length > text.size()) return false;
      const unsigned char second = static_cast<unsigned char>(text[at + 1]);
      if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
          (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F))
        return false;
      for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return false;
      at += length;
    }
    return false;
  }
  bool value() {
    if (++depth > 64) return false;
    space();
    bool ok = false;
    if (at >= text.size()) {
      ok = false;
    } else if (text[at] == '{') {
      ++at;
      space();
      ok = literal("}");
      while (!ok) {
        space();
        if (!string()) break;
        space();
        if (!literal(":") || !value()) break;
        space();
        if (literal("}")) ok = true;
        else if (!literal(",")) break;
      }
    } else if (text[at] == '[') {
      ++at;
      space();
      ok = literal("]");
      while (!ok) {
        if (!value()) break;
        space();
        if (literal("]")) ok = true;
        else if (!literal(",")) break;
      }
    } else if (text[at] == '"') {
      ok = string();
    } else if (text[at] == 't' || text[at] == 'f' || text[at] == 'n') {
      ok = literal("true") || literal("false") || literal("null");
    } else {
      ok = number();
    }
    --depth;
    return ok;
  }
  bool document() {
    if (!value()) return false;
    space();
    return at == text.size();
  }
};

// The fields of each CSV line, quoted fields read as RFC 4180 reads them.
std::vector<size_t> csv_field_counts(std::string_view text) {
  std::vector<size_t> counts;
  size_t fields = 1;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') ++i;
        else quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      ++fields;
    } else if (c == '\n') {
      counts.push_back(fields);
      fields = 1;
    } else if (c == '\r') {
      fail("a carriage return outside quotes in the CSV");
    }
  }
  if (quoted) fail("the CSV ends inside a quoted field");
  return counts;
}

uint16_t take16(std::string_view line, size_t* at) {
  uint16_t v = 0;
  for (int k = 0; k < 2; ++k, ++*at)
    v = static_cast<uint16_t>(v << 8 | (*at < line.size() ? static_cast<unsigned char>(line[*at]) : 0));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned flags = static_cast<unsigned char>(input[0]);
  std::vector<std::string_view> lines;
  for (size_t at = 1; at <= input.size();) {
    const size_t end = std::min(input.find('\n', at), input.size());
    lines.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  keldo::CodeReport report;
  report.weighted = flags & 1;
  report.parameter_file = lines.size() > 0 ? lines[0] : "";
  report.data_file = lines.size() > 1 ? lines[1] : "";
  std::deque<std::string> labels;  // the tables point at them
  keldo::CodeTable table;
  const auto start_table = [&]() {
    table = keldo::CodeTable();
    table.weighted = report.weighted;
    table.row.name = lines.size() > 2 ? lines[2] : "v";
    if (flags & 2) {
      table.column = keldo::TableVariable();
      table.column->name = table.row.name + ",2";
    }
  };
  const auto end_table = [&]() {
    table.weighted_total = 0;
    for (const keldo::CodeCount& c : table.rows) table.weighted_total += c.weighted;
    if (table.column) {
      // The margins of the cells, as the count gives them: codes ascending, each once.
      std::vector<keldo::CodeCount> rows, columns;
      for (const keldo::CodeCount& c : table.rows) {
        table.cells.push_back({c.code, c.code % 7, c.cases, c.weighted});
      }
      std::sort(table.cells.begin(), table.cells.end(), [](const auto& a, const auto& b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
      });
      table.cells.erase(std::unique(table.cells.begin(), table.cells.end(),
                                    [](const auto& a, const auto& b) {
                                      return a.row == b.row && a.column == b.column;
                                    }),
                        table.cells.end());
      for (const keldo::CellCount& cell : table.cells) {
        if (rows.empty() || rows.back().code != cell.row)
          rows.push_back({cell.row, 0, 0, table.rows.front().label});
        rows.back().cases += cell.cases;
        rows.back().weighted += cell.weighted;
        bool found = false;
        for (keldo::CodeCount& c : columns)
          if (c.code == cell.column) {
            c.cases += cell.cases;
            c.weighted += cell.weighted;
            found = true;
          }
        if (!found) columns.push_back({cell.column, cell.cases, cell.weighted, nullptr});
      }
      std::sort(columns.begin(), columns.end(),
                [](const auto& a, const auto& b) { return a.code < b.code; });
      table.rows = rows;
      table.columns = columns;
    } else {
      std::sort(table.rows.begin(), table.rows.end(),
                [](const auto& a, const auto& b) { return a.code < b.code; });
    }
    for (const keldo::CodeCount& c : table.rows) table.counted += c.cases;
    if ((flags & 8) && table.column) {
      // A layered table of one layer: the same table, under a code of a third variable.
      keldo::CodeTable layer = table;
      layer.layer_codes.push_back({static_cast<int64_t>(report.tables.size()),
                                   table.rows.empty() ? nullptr : table.rows.front().label});
      keldo::TableVariable variable;
      variable.name = table.row.name + ",3";
      table.layer_variables.push_back(variable);
      table.layers.push_back(layer);
    }
    report.tables.push_back(table);
  };
  start_table();
  for (size_t i = 3; i < lines.size() && i < 4000; ++i) {
    const std::string_view line = lines[i];
    if (line == "==") {
      end_table();
      start_table();
      continue;
    }
    size_t at = 0;
    const int code = static_cast<int16_t>(take16(line, &at));
    at += 2;  // the column code: worked out from the row's
    const int64_t cases = take16(line, &at) + 1;
    double weighted = static_cast<double>(cases);
    if (report.weighted && (flags & 4) && at + 8 <= line.size()) {
      std::memcpy(&weighted, line.data() + at, 8);
      at += 8;
    }
    const std::string* label = nullptr;
    if (line.substr(std::min(at, line.size())) != "-") {
      labels.emplace_back(line.substr(std::min(at, line.size())));
      label = &labels.back();
    }
    bool duplicate = false;
    for (const keldo::CodeCount& c : table.rows) duplicate = duplicate || c.code == code;
    if (!duplicate) table.rows.push_back({code, cases, weighted, label});
  }
  end_table();
  report.records = report.tables.front().counted;

  const std::string json = keldo::json_report(report);
  Json reader{json};
  if (!reader.document()) fail("the JSON document does not parse at byte %zu", reader.at);

  const std::string csv = keldo::delimited_report(report, keldo::Delimited::kCsv);
  bool layered = false;
  for (const keldo::CodeTable& t : report.tables) layered = layered || !t.layers.empty();
  const size_t csv_fields = layered ? 16 : 13;
  for (const size_t fields : csv_field_counts(csv))
    if (fields != csv_fields) fail("a CSV line has %zu fields", fields);
  const std::string tsv = keldo::delimited_report(report, keldo::Delimited::kTsv);
  size_t fields = 1;
  for (const char c : tsv) {
    if (c == '\t') ++fields;
    if (c == '\r') fail("a carriage return in the TSV");
    if (c == '\n') {
      if (fields != csv_fields) fail("a TSV line has %zu fields", fields);
      fields = 1;
    }
  }
  if (fields != 1) fail("the TSV does not end with a line feed");
  // The pretty report only has to come out whole, or be refused for too large a grid.
  try {
    const std::string pretty = keldo::pretty_report(report, {true, true, true});
    if (!pretty.empty() && pretty.back() != '\n') fail("the pretty report does not end a line");
  } catch (const keldo::FatalError&) {
  }
  return 0;
}
