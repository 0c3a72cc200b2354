/*
 * Writes a code report as comma- or tab-separated text, one line for each code of a one-way table
 * or cell of a two-way table. The header is fixed first: the basic columns, three for each layer
 * level and, with replicate weights, five for errors. Every line must then fill the same columns
 * in the same order, leaving fields empty where a value does not apply. Lines are made in pieces
 * that may run in parallel, and the text is either returned or sent to a file.
 */
#include "report_delimited.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "number_text.h"
#include "spilled_text.h"
#include "text_pieces.h"

namespace keldo {

namespace {

// The 13 basic columns, in the order the lines below write them. The tab form replaces every
// comma, so no name here may contain one.
constexpr std::string_view kHeader =
    "table,row_variable,row_code,row_label,column_variable,column_code,column_label,count,"
    "weighted,percent,row_percent,column_percent,cumulative_percent";

// Builds one output line. `first` is not reset by end(), so each line needs a new object.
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
  // Writes only the separator, so later fields keep their columns.
  void empty() { separate(); }
  template <class Number>
  void number(Number value) {
    // The separator goes out before the check for a finite value; returning earlier would shift
    // the rest of the line to the left.
    separate();
    // A share of a total of 0 has no value: the field is left empty.
    if constexpr (std::is_floating_point_v<Number>)
      if (!std::isfinite(value)) return;
    append_number(out, value);
  }
  // A weighted count: the exact sum of a weight field, in full, or the double.
  void weighted(const CodeTable& table, double value, WeightSum exact) {
    if (!table.weighted) return empty();
    // Negative places mean there is no exact sum to print, so the double is used.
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
    // A quoted field doubles its own quotes, so a"b is written as "a""b". Line breaks stay as they
    // are inside the quotes.
    out->push_back('"');
    for (const char c : field) {
      if (c == '"') out->push_back('"');
      out->push_back(c);
    }
    out->push_back('"');
    return;
  }
  // Tabs and line breaks become two-character escapes, so a field cannot split a line. The
  // backslash is doubled to keep a literal backslash followed by t distinct from an escaped tab.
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

namespace {

// The report, a line at a time into `text`.
void write_delimited(SpilledText* text, const CodeReport& report, Delimited format) {
  std::string& out = text->text;  // the header
  if (format == Delimited::kCsv) {
    out.append(kHeader);
  } else {
    for (const char c : kHeader) out.push_back(c == ',' ? '\t' : c);
  }
  // After today's columns, each layer level's variable, code and label, for as many levels as
  // the run's tables have.
  size_t levels = 0;
  // The deepest table sets the number of layer columns for the whole report; shallower tables
  // leave the extra ones empty.
  for (const CodeTable& table : report.tables)
    levels = std::max(levels, table.layer_variables.size());
  for (size_t k = 1; k <= levels; ++k)
    for (const char* column : {"_variable", "_code", "_label"}) {
      out.push_back(format == Delimited::kCsv ? ',' : '\t');
      out.append("layer").append(std::to_string(k)).append(column);
    }
  // With replicate weights, the errors of the estimates.
  const bool errors = report.replicates.replicates > 0;
  if (errors)
    for (const char* column :
         {"weighted_se", "weighted_moe", "percent_se", "row_percent_se", "column_percent_se"}) {
      out.push_back(format == Delimited::kCsv ? ',' : '\t');
      out.append(column);
    }
  out.push_back('\n');
  // Adds five fields or, without replicate weights, none, matching the header. A null estimate
  // leaves its field empty, and the weighted count fills two, its standard error and its margin.
  const auto error_columns = [&](Line* line, const Estimate* weighted, const Estimate* percent,
                                 const Estimate* row_percent, const Estimate* column_percent) {
    if (!errors) return;
    const auto put = [&](const Estimate* e, bool moe) {
      if (e == nullptr) return line->empty();
      line->number(moe ? e->moe : e->se);
    };
    put(weighted, false);
    put(weighted, true);
    put(percent, false);
    put(row_percent, false);
    put(column_percent, false);
  };
  // The layer columns of a line: the layer's codes, or none for the table over all layers.
  const auto layer_columns = [&](Line* line, const CodeTable& table, const CodeTable* layer) {
    for (size_t k = 0; k < levels; ++k) {
      // Covers both the table over all layers and a level this table does not have; each takes
      // three empty fields.
      if (layer == nullptr || k >= layer->layer_codes.size()) {
        line->empty();
        line->empty();
        line->empty();
        continue;
      }
      line->text(table.layer_variables[k].name);
      line->number(layer->layer_codes[k].code);
      line->label(layer->layer_codes[k].label);
    }
  };
  // The lines come in pieces of kPieceLines, made side by side.
  constexpr size_t kPieceLines = 1024;
  // Rounds up: 1025 lines make 2 pieces, and 0 lines make none, so an empty table has no piece
  // whose first cell would be read.
  const auto pieces_of = [](size_t lines) { return (lines + kPieceLines - 1) / kPieceLines; };
  for (size_t t = 0; t < report.tables.size(); ++t) {
    const CodeTable& table = report.tables[t];
    // Tables are numbered from 1, and the layers of a table share its number.
    const int64_t number = static_cast<int64_t>(t + 1);
    if (!table.column) {
      // Pieces may be made at the same time, so the callback appends only to its own `piece` and
      // just reads what it shares.
      put_text_pieces(text, pieces_of(table.rows.size()), report.threads,
                      [&](size_t k, std::string* piece) {
        const size_t end = std::min(table.rows.size(), (k + 1) * kPieceLines);
        for (size_t i = k * kPieceLines; i < end; ++i) {
          const CodeCount& c = table.rows[i];
          Line line{format, piece};
          line.number(number);
          line.text(table.row.name);
          line.number(c.code);
          line.label(c.label);
          // A one-way table has no column variable, code or label.
          line.empty();
          line.empty();
          line.empty();
          line.number(c.cases);
          line.weighted(table, c.weighted, c.exact);
          line.number(c.valid_percent);  // empty for a missing code shown
          line.empty();
          line.empty();
          line.number(c.cumulative_percent);
          layer_columns(&line, table, nullptr);
          // Null both when the table has no errors and when this code has none; either way the
          // error fields are left empty.
          const CodeErrors* e =
              table.errors == nullptr ? nullptr : code_errors(table.errors->rows, c.code);
          error_columns(&line, e ? &e->weighted : nullptr, e ? &e->percent : nullptr, nullptr,
                        nullptr);
          line.end();
        }
      });
      continue;
    }
    // The cells of the table over all layers (or of the table without layers), then those of
    // each layer.
    const auto put_cells = [&](const CodeTable& of, const CodeTable* layer) {
      put_text_pieces(text, pieces_of(of.cells.size()), report.threads,
                      [&](size_t k, std::string* piece) {
        const size_t begin = k * kPieceLines;
        const size_t end = std::min(of.cells.size(), begin + kPieceLines);
        // Each cell's row, found as the cells go by in the order of the rows.
        size_t row = row_position(of, of.cells[begin].row);
        // `row` only moves forward, which needs the cells in row order and each cell's row among
        // of.rows; a code missing there would carry the walk past the end.
        for (size_t i = begin; i < end; ++i) {
          const CellCount& cell = of.cells[i];
          while (of.rows[row].code != cell.row) ++row;
          // Columns start again in each row, so they are looked up for each cell instead of being
          // walked.
          const size_t low = column_position(of, cell.column);
          Line line{format, piece};
          line.number(number);
          line.text(of.row.name);
          line.number(cell.row);
          line.label(of.rows[row].label);
          line.text(of.column->name);
          line.number(cell.column);
          line.label(of.columns[low].label);
          line.number(cell.cases);
          line.weighted(of, cell.weighted, exact_of(of, cell));
          // The three shares use the totals of `of`, so within a layer they are shares of that
          // layer and not of the whole table.
          line.number(share(cell.weighted, of.weighted_total));
          line.number(share(cell.weighted, of.rows[row].weighted));
          line.number(share(cell.weighted, of.columns[low].weighted));
          line.empty();
          // The variable names come from the outer `table`, the codes from `layer`.
          layer_columns(&line, table, layer);
          const CellErrors* e =
              of.errors == nullptr ? nullptr : cell_errors(*of.errors, cell.row, cell.column);
          error_columns(&line, e ? &e->weighted : nullptr, e ? &e->percent : nullptr,
                        e ? &e->row_percent : nullptr, e ? &e->column_percent : nullptr);
          line.end();
        }
      });
    };
    // The null layer leaves the layer fields empty, which marks these lines as the table over all
    // layers.
    put_cells(table, nullptr);
    for (const CodeTable& layer : table.layers) put_cells(layer, &layer);
  }
}

}  // namespace

std::string delimited_report(const CodeReport& report, Delimited format) {
  SpilledText text;
  write_delimited(&text, report, format);
  // No file was set, so the whole report is in `text` and can be moved out.
  return std::move(text.text);
}

void print_delimited_report(FILE* out, const CodeReport& report, Delimited format) {
  SpilledText text;
  // Set before the writing starts, so that the text can go to the file as it grows; finish() comes
  // after the last line.
  text.file = out;
  write_delimited(&text, report, format);
  text.finish();
}

}  // namespace keldo
