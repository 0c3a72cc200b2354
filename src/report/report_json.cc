#include "report_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "json_statistics.h"
#include "json_text.h"
#include "number_text.h"
#include "scan.h"
#include "spilled_text.h"
#include "text_pieces.h"
#include "utf8_text.h"

namespace keldo {

namespace {

// The report's text as it is made, and the threads that may make a table's text.
struct JsonText {
  SpilledText out;
  int threads = 1;
};

// Text put at a pointer into room made for it beforehand.
char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}
char* put_number(char* at, int64_t value) { return std::to_chars(at, at + 20, value).ptr; }
char* put_real(char* at, double value) {
  return std::isfinite(value) ? std::to_chars(at, at + 32, value).ptr : put(at, "null");
}

char* put_escape(char* at, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  at = put(at, "\\u00");
  *at++ = kHex[c >> 4];
  *at++ = kHex[c & 15];
  return at;
}


// A weighted count: the exact sum of a weight field, in full, or the double.
void append_weighted(std::string* out, const CodeTable& table, double weighted, WeightSum exact) {
  if (table.weight_places >= 0)
    out->append(decimal_text(exact, table.weight_places));
  else
    append_real(out, weighted);
}

// The most a code's text takes, besides its label: its keys, the code, a count, a weighted
// count (an exact sum has at most 39 digits, a sign and a point), two percentages, and room
// left for the cumulative one's key; with replicate weights, the errors of two estimates.
constexpr size_t kCodeRoom = 256;
constexpr size_t kErrorRoom = 200;  // `, "NAME_error": {...}`: five numbers and their keys

// The most the `i`th code of a list takes: the label's bytes may each be escaped as \u00XX.
size_t code_room(const CodeCount& c) {
  return kCodeRoom + 2 * kErrorRoom + (c.label == nullptr ? 0 : 6 * c.label->size() + 2);
}

// The error of an estimate, as the member NAME_error (none without replicate weights): its
// standard error, margin of error, coefficient of variation and confidence interval.
char* put_error(char* at, std::string_view name, const Estimate* error) {
  if (error == nullptr) return at;
  at = put(put(put(at, ", \""), name), "_error\": {\"se\": ");
  at = put(put_real(at, error->se), ", \"moe\": ");
  at = put(put_real(at, error->moe), ", \"cv\": ");
  at = put(put_real(at, error->cv), ", \"ci\": [");
  at = put(put_real(at, error->low), ", ");
  return put(put_real(at, error->high), "]}");
}

// A count of cases, its weighted count in a weighted table, and its percentage `percent`, each
// estimate with its error where given.
char* put_counts(char* at, int64_t cases, double weighted, WeightSum exact,
                 const CodeTable& table, double percent, const Estimate* weighted_error = nullptr,
                 const Estimate* percent_error = nullptr) {
  at = put(at, ", \"count\": ");
  at = put_number(at, cases);
  if (table.weighted) {
    at = put(at, ", \"weighted\": ");
    at = table.weight_places >= 0 ? put(at, decimal_text(exact, table.weight_places))
                                  : put_real(at, weighted);
    at = put_error(at, "weighted", weighted_error);
  }
  at = put(at, ", \"percent\": ");
  return put_error(put_real(at, percent), "percent", percent_error);
}

// A code's object, the `i`th of its list (`errors` the list's, if any), up to its percentage of
// the table; left open.
char* put_code(char* at, size_t i, const CodeCount& c, const CodeTable& table,
               const std::vector<CodeErrors>* errors = nullptr) {
  at = put(at, i == 0 ? "\n        {\"code\": " : ",\n        {\"code\": ");
  at = put_number(at, c.code);
  at = put(at, ", \"label\": ");
  at = c.label == nullptr ? put(at, "null") : put_json_string(at, *c.label);
  if (c.missing) at = put(at, ", \"missing\": true");
  const CodeErrors* error = errors == nullptr ? nullptr : code_errors(*errors, c.code);
  // A one-way table's share is the model's; a two-way table's margins are of the table.
  return put_counts(at, c.cases, c.weighted, c.exact, table,
                    table.column ? share(c.weighted, table.weighted_total) : c.valid_percent,
                    error == nullptr ? nullptr : &error->weighted,
                    error == nullptr ? nullptr : &error->percent);
}

void append_error(std::string* out, std::string_view name, const Estimate* error) {
  const size_t old = out->size();
  out->resize(old + kErrorRoom + name.size());
  out->resize(static_cast<size_t>(put_error(out->data() + old, name, error) - out->data()));
}

void open_code(std::string* out, size_t i, const CodeCount& c, const CodeTable& table,
               const std::vector<CodeErrors>* errors) {
  const size_t old = out->size();
  out->resize(old + code_room(c));
  out->resize(
      static_cast<size_t>(put_code(out->data() + old, i, c, table, errors) - out->data()));
}

// A weighted table's weighted total, as a member after others, with its error where it has one;
// nothing in an unweighted table.
void append_weighted_total(std::string* out, const CodeTable& table) {
  if (!table.weighted) return;
  key(out, "weighted_total");
  append_weighted(out, table, table.weighted_total, table.exact_total);
  if (table.errors != nullptr) append_error(out, "weighted_total", &table.errors->total);
}

// The most a cell's text takes: its keys, two codes, a count, a weighted count (an exact sum
// has at most 39 digits, a sign and a point) and three percentages.
constexpr size_t kCellRoom = 320 + 4 * kErrorRoom;

// Cells [begin, end) of a two-way table, each after a comma but the table's first, put at
// `at` into room for kCellRoom a cell. Returns the end of the text.
char* put_cells(char* at, const CodeTable& table, size_t begin, size_t end) {
  if (begin == end) return at;
  // Each cell's row and column total, found as the cells go by in row order.
  size_t row = row_position(table, table.cells[begin].row);
  for (size_t i = begin; i < end; ++i) {
    const CellCount& cell = table.cells[i];
    while (table.rows[row].code != cell.row) ++row;
    const CodeCount& column = table.columns[column_position(table, cell.column)];
    at = put(at, i == 0 ? "\n        {\"row\": " : ",\n        {\"row\": ");
    at = put_number(at, cell.row);
    at = put(at, ", \"column\": ");
    at = put_number(at, cell.column);
    const CellErrors* error =
        table.errors == nullptr ? nullptr : cell_errors(*table.errors, cell.row, cell.column);
    at = put_counts(at, cell.cases, cell.weighted, exact_of(table, cell), table,
                    share(cell.weighted, table.weighted_total),
                    error == nullptr ? nullptr : &error->weighted,
                    error == nullptr ? nullptr : &error->percent);
    at = put(at, ", \"row_percent\": ");
    at = put_real(at, share(cell.weighted, table.rows[row].weighted));
    at = put_error(at, "row_percent", error == nullptr ? nullptr : &error->row_percent);
    at = put(at, ", \"column_percent\": ");
    at = put_real(at, share(cell.weighted, column.weighted));
    at = put_error(at, "column_percent", error == nullptr ? nullptr : &error->column_percent);
    at = put(at, "}");
  }
  return at;
}

// The rows, columns and cells of a two-way table, cut into pieces of a few hundred kilobytes:
// the rows' and the columns' lists a piece or more each (one when empty), then the cells'.
struct TwoWayPieces {
  static constexpr size_t kCodes = 1024, kCells = 512;  // a piece
  size_t rows, columns, cells;  // pieces of each
  size_t room = 0;              // the most a piece takes
};

size_t pieces_of(size_t count, size_t per_piece) {
  return std::max<size_t>(1, (count + per_piece - 1) / per_piece);
}

TwoWayPieces cut_two_way(const CodeTable& table) {
  TwoWayPieces cut;
  cut.rows = pieces_of(table.rows.size(), TwoWayPieces::kCodes);
  cut.columns = pieces_of(table.columns.size(), TwoWayPieces::kCodes);
  cut.cells = (table.cells.size() + TwoWayPieces::kCells - 1) / TwoWayPieces::kCells;
  cut.room = cut.cells > 0 ? TwoWayPieces::kCells * kCellRoom : 0;
  for (const std::vector<CodeCount>* codes : {&table.rows, &table.columns})
    for (size_t first = 0; first < codes->size() || first == 0; first += TwoWayPieces::kCodes) {
      size_t room = 0;
      for (size_t i = first; i < std::min(codes->size(), first + TwoWayPieces::kCodes); ++i)
        room += code_room((*codes)[i]);
      cut.room = std::max(cut.room, room);
    }
  cut.room += 64;  // for the lists' keys and brackets
  return cut;
}

// Codes [begin, end) of a list, after the list's key and bracket when `begin` is 0 and before
// its closing bracket when `end` is its last.
char* put_codes(char* at, const CodeTable& table, const std::vector<CodeCount>& codes,
                std::string_view name, size_t begin, size_t end) {
  if (begin == 0) {
    at = put(at, "\"");
    at = put(at, name);
    at = put(at, "\": [");
  }
  const std::vector<CodeErrors>* errors =
      table.errors == nullptr ? nullptr
      : &codes == &table.rows ? &table.errors->rows
                              : &table.errors->columns;
  for (size_t i = begin; i < end; ++i) at = put(put_code(at, i, codes[i], table, errors), "}");
  if (end == codes.size()) at = put(at, codes.empty() ? "]" : "\n      ]");
  return at;
}

// Piece k of the rows, columns and cells of a two-way table.
char* put_two_way_piece(char* at, const CodeTable& table, const TwoWayPieces& cut, size_t k) {
  constexpr size_t kCodes = TwoWayPieces::kCodes;
  if (k < cut.rows) {
    at = put_codes(at, table, table.rows, "rows", k * kCodes,
                   std::min(table.rows.size(), (k + 1) * kCodes));
    return k + 1 == cut.rows ? put(at, ",\n      ") : at;
  }
  k -= cut.rows;
  if (k < cut.columns) {
    at = put_codes(at, table, table.columns, "columns", k * kCodes,
                   std::min(table.columns.size(), (k + 1) * kCodes));
    return k + 1 == cut.columns ? put(at, ",\n      \"cells\": [") : at;
  }
  k -= cut.columns;
  return put_cells(at, table, k * TwoWayPieces::kCells,
                   std::min(table.cells.size(), (k + 1) * TwoWayPieces::kCells));
}

void append_two_way(JsonText* json, const CodeTable& table);

void append_table(JsonText* json, const CodeTable& table) {
  std::string* out = &json->out.text;
  out->append("    {\n      ");
  key(out, "variables", true);
  out->append("[");
  append_json_string(out, table.row.name);
  if (table.column) {
    out->append(", ");
    append_json_string(out, table.column->name);
  }
  for (const TableVariable& layer : table.layer_variables) {
    out->append(", ");
    append_json_string(out, layer.name);
  }
  out->append("]");
  key(out, "counted");
  append_number(out, table.counted);
  key(out, "missing");
  append_number(out, table.missing);
  key(out, "filtered");
  append_number(out, table.filtered);
  key(out, "invalid_weight");
  append_number(out, table.invalid_weight);
  if (table.other_record_types >= 0) {
    key(out, "other_record_types");
    append_number(out, table.other_record_types);
  }
  append_weighted_total(out, table);
  out->append(",\n      ");
  if (!table.column) {
    key(out, "codes", true);
    out->append("[");
    for (size_t i = 0; i < table.rows.size(); ++i) {
      const CodeCount& c = table.rows[i];
      open_code(out, i, c, table, table.errors == nullptr ? nullptr : &table.errors->rows);
      key(out, "cumulative_percent");
      append_real(out, c.cumulative_percent);
      key(out, "percent_of_cases");
      append_real(out, c.percent);
      out->append("}");
      json->out.spill();
    }
    out->append(table.rows.empty() ? "]\n    }" : "\n      ]\n    }");
    return;
  }
  append_two_way(json, table);
  if (!table.layer_variables.empty()) {
    out->append(",\n      ");
    key(out, "layers", true);
    out->append("[");
    for (size_t k = 0; k < table.layers.size(); ++k) {
      const CodeTable& layer = table.layers[k];
      out->append(k > 0 ? ",\n      {" : "\n      {");
      key(out, "codes", true);
      out->append("[");
      for (size_t j = 0; j < layer.layer_codes.size(); ++j) {
        out->append(j > 0 ? ", {" : "{");
        key(out, "variable", true);
        append_json_string(out, table.layer_variables[j].name);
        key(out, "code");
        append_number(out, layer.layer_codes[j].code);
        key(out, "label");
        if (layer.layer_codes[j].label == nullptr)
          out->append("null");
        else
          append_json_string(out, *layer.layer_codes[j].label);
        out->append("}");
      }
      out->append("]");
      key(out, "counted");
      append_number(out, layer.counted);
      append_weighted_total(out, layer);
      out->append(",\n      ");
      append_two_way(json, layer);
      out->append("}");
      json->out.spill();
    }
    out->append(table.layers.empty() ? "]" : "\n      ]");
  }
  out->append("\n    }");
}

// A two-way table's rows, columns, cells and statistics.
void append_two_way(JsonText* json, const CodeTable& table) {
  std::string* out = &json->out.text;
  const auto margins_and_cells = [&] {
    const TwoWayPieces cut = cut_two_way(table);
    const PieceRing ring = piece_ring(cut.rows + cut.columns + cut.cells, json->threads);
    // Room enough for any piece in each slot, left as it is given, so that a piece touches
    // only the bytes it writes.
    const std::unique_ptr<char[]> room(new char[ring.slots * cut.room]);
    std::vector<size_t> sizes(ring.slots);
    put_pieces(
        ring,
        [&](size_t k, size_t slot) {
          char* begin = room.get() + slot * cut.room;
          sizes[slot] = static_cast<size_t>(put_two_way_piece(begin, table, cut, k) - begin);
        },
        [&](size_t, size_t slot) {
          json->out.put(std::string_view(room.get() + slot * cut.room, sizes[slot]));
        });
  };
  // The statistics, which come last, are worked out on a thread of their own meanwhile, unless
  // the table is small.
  TableStatistics statistics;
  if (json->threads > 1 && table.cells.size() >= 4 * TwoWayPieces::kCells) {
    run_parallel(2, [&](int k) {
      if (k == 0)
        margins_and_cells();
      else
        statistics = two_way_statistics(table);
    });
  } else {
    margins_and_cells();
    statistics = two_way_statistics(table);
  }
  out->append(table.cells.empty() ? "],\n      " : "\n      ],\n      ");
  key(out, "statistics", true);
  append_json_statistics(out, statistics, table.errors.get());
}

}  // namespace

void append_json_string(std::string* out, std::string_view text) {
  const size_t old = out->size();
  out->resize(old + 6 * text.size() + 2);
  out->resize(static_cast<size_t>(put_json_string(out->data() + old, text) - out->data()));
}

char* put_json_string(char* at, std::string_view text) {
  *at++ = '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8_sequence(text, i);
      if (length == 0) {
        at = put_escape(at, c);  // Latin-1: the byte is its own code point
        ++i;
      } else {
        at = put(at, text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': at = put(at, "\\\""); break;
      case '\\': at = put(at, "\\\\"); break;
      case '\b': at = put(at, "\\b"); break;
      case '\f': at = put(at, "\\f"); break;
      case '\n': at = put(at, "\\n"); break;
      case '\r': at = put(at, "\\r"); break;
      case '\t': at = put(at, "\\t"); break;
      default:
        if (c < 0x20)
          at = put_escape(at, c);
        else
          *at++ = static_cast<char>(c);
    }
    ++i;
  }
  *at++ = '"';
  return at;
}

namespace {

// `"name": ["a", "b"]`: the texts of `list`.
void append_json_strings(std::string* out, std::string_view name,
                         const std::vector<std::string>& list) {
  key(out, name, true);
  out->append("[");
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out->append(", ");
    append_json_string(out, list[i]);
  }
  out->append("]");
}

void write_json(JsonText* json, const CodeReport& report) {
  std::string& out = json->out.text;
  out.append("{\n  ");
  key(&out, "keldo_version", true);
  append_json_string(&out, KELDO_VERSION);
  out.append(",\n  ");
  key(&out, "parameter_file", true);
  append_json_string(&out, report.parameter_file);
  out.append(",\n  ");
  key(&out, "data_file", true);
  append_json_string(&out, report.data_file);
  out.append(",\n  ");
  key(&out, "weighted", true);
  out.append(report.weighted ? "true" : "false");
  out.append(",\n  ");
  if (report.weight_places >= 0) {
    key(&out, "weight_field", true);
    append_json_string(&out, report.weight_field);
    out.append(",\n  ");
    key(&out, "weight_places", true);
    append_number(&out, report.weight_places);
    out.append(",\n  ");
  }
  // What was asked: the if line's test, the conditions of -i, the missing values of --missing
  // and the groups of --group.
  key(&out, "if_line", true);
  if (report.if_line.empty())
    out.append("null");
  else
    append_json_string(&out, report.if_line);
  out.append(",\n  ");
  append_json_strings(&out, "conditions", report.given_conditions);
  out.append(",\n  ");
  append_json_strings(&out, "missing", report.given_missing);
  out.append(",\n  ");
  append_json_strings(&out, "groups", report.given_groups);
  out.append(",\n  ");
  if (report.replicates.replicates > 0) {
    // How the replicate weights give the errors.
    key(&out, "replicate_weights", true);
    out.append("{");
    key(&out, "count", true);
    append_number(&out, report.replicates.replicates);
    key(&out, "method");
    append_json_string(&out, replicate_method_name(report.design));
    key(&out, "factor");
    append_real(&out, static_cast<double>(report.replicates.factor));
    key(&out, "centre");
    append_json_string(&out, report.replicates.centre_on_mean ? "mean" : "full sample");
    key(&out, "confidence");
    append_real(&out, report.design.confidence);
    out.append("},\n  ");
  }
  key(&out, "records", true);
  append_number(&out, report.records);
  out.append(",\n  ");
  key(&out, "tables", true);
  out.append("[\n");
  for (size_t i = 0; i < report.tables.size(); ++i) {
    if (i > 0) out.append(",\n");
    append_table(json, report.tables[i]);
  }
  out.append("\n  ]\n}\n");
}

}  // namespace

std::string json_report(const CodeReport& report) {
  JsonText json;
  write_json(&json, report);
  return std::move(json.out.text);
}

void print_json_report(FILE* out, const CodeReport& report) {
  JsonText json;
  json.out.file = out;
  json.threads = report.threads;
  write_json(&json, report);
  json.out.finish();
}

}  // namespace keldo
