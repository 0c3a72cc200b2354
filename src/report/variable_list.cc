/*
 * Turns the variables of the settings into a list in one of four text forms. listed() first
 * gathers a plain record for each distinct name, resolving repeated definitions, counting labels
 * and missing values and decoding record types. One of three writers then formats those records,
 * so the forms cannot differ in what they count. The record types are shown only when the settings
 * define some; the JSON writer tests that itself, while the others are told through `typed`.
 */
#include "variable_list.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "json_text.h"
#include "number_text.h"
#include "report_delimited.h"
#include "report_json.h"

namespace keldo {

namespace {

// One line of the list, detached from the settings' index numbers so that the writers need no
// lookups.
struct Listed {
  std::string name;
  int first_column = 0, last_column = 0;  // from 1
  int decimals = 0;
  int64_t labels = 0, missing = 0;
  std::vector<std::string> record_types;  // of several: the codes of those that hold it
};

std::vector<Listed> listed(const TabulationSettings& settings) {
  std::vector<Listed> out;
  for (size_t i = 0; i < settings.variables.size(); ++i) {
    const std::string& name = settings.variables[i].name;
    // Keeps a name only at the index find_variable gives for it. With AGE, SEX, AGE the third
    // entry finds index 0 rather than 2 and is skipped, while the first is kept and described from
    // index 2.
    if (find_variable(settings, name) != static_cast<int>(i)) continue;
    const int index = find_last_variable(settings, name);
    const VariableDef& def = settings.variables[static_cast<size_t>(index)];
    Listed item;
    item.name = name;
    // The settings count columns from 0: a field stored as 0 to 2 is listed as 1 to 3.
    item.first_column = def.first_column + 1;
    item.last_column = def.last_column + 1;
    item.decimals = implied_decimals(settings, index);
    const LabelTable& labels = settings.labels;
    // The label table may be shorter than the variable list; a variable beyond its end has no
    // labels. Otherwise its labels form a chain through `written`, linked by index and ended by a
    // negative one.
    if (static_cast<size_t>(index) < labels.by_variable.size())
      for (int e = labels.by_variable[static_cast<size_t>(index)].first_written; e >= 0;
           e = labels.written[static_cast<size_t>(e)].next)
        ++item.labels;
    // The comparison adds 1 for a pair of this variable and 0 for others.
    for (const MissingPair& pair : settings.missing.pairs)
      item.missing += pair.variable == index;
    const std::vector<RecordType>& types = settings.record_types.types;
    // Bit t of a variable's mask stands for types[t]: a mask of 5 with three types gives the codes
    // of the first and the third. Without record types the mask is not read.
    for (size_t t = 0; t < types.size(); ++t)
      if ((settings.variable_types[static_cast<size_t>(index)] >> t & 1) != 0)
        item.record_types.push_back(types[t].code);
    out.push_back(std::move(item));
  }
  return out;
}

// A variable's record types, separated by blanks.
std::string types_text(const Listed& v) {
  std::string out;
  for (const std::string& code : v.record_types) out.append(out.empty() ? "" : " ").append(code);
  return out;
}

std::string json_list(const TabulationSettings& settings, const std::vector<Listed>& items) {
  std::string out = "{";
  append_json_member(&out, "\n  ", "parameter_file");
  append_json_string(&out, settings.parameter_file);
  append_json_member(&out, ",\n  ", "variables");
  out.append("[");
  for (size_t i = 0; i < items.size(); ++i) {
    const Listed& v = items[i];
    append_json_member(&out, i > 0 ? ",\n    {" : "\n    {", "name");
    append_json_string(&out, v.name);
    append_json_member(&out, ", ", "first_column");
    append_number(&out, v.first_column);
    append_json_member(&out, ", ", "last_column");
    append_number(&out, v.last_column);
    append_json_member(&out, ", ", "decimals");
    append_number(&out, v.decimals);
    append_json_member(&out, ", ", "labels");
    append_number(&out, v.labels);
    append_json_member(&out, ", ", "missing_values");
    append_number(&out, v.missing);
    // Once the settings define record types, each variable has the member, as [] if it is in none
    // of them, so the objects all have the same members.
    if (!settings.record_types.types.empty()) {
      append_json_member(&out, ", ", "record_types");
      out.append("[");
      for (size_t k = 0; k < v.record_types.size(); ++k) {
        if (k > 0) out.append(", ");
        append_json_string(&out, v.record_types[k]);
      }
      out.append("]");
    }
    out.append("}");
  }
  // An empty list closes on the same line, as "[]".
  out.append(items.empty() ? "]\n}\n" : "\n  ]\n}\n");
  return out;
}

std::string delimited_list(const std::vector<Listed>& items, Delimited format, bool typed) {
  const char separator = format == Delimited::kCsv ? ',' : '\t';
  std::string out = typed ? "name,first_column,last_column,decimals,labels,missing_values,"
                            "record_types\n"
                          : "name,first_column,last_column,decimals,labels,missing_values\n";
  // Works on the header alone, before any data is added; commas inside names are left to
  // append_delimited_text.
  std::replace(out.begin(), out.end(), ',', separator);
  for (const Listed& v : items) {
    append_delimited_text(&out, format, v.name);
    // The braces need a single element type, so the int fields are widened to match the counts.
    for (const int64_t number : {int64_t{v.first_column}, int64_t{v.last_column},
                                 int64_t{v.decimals}, v.labels, v.missing}) {
      out.push_back(separator);
      append_number(&out, number);
    }
    if (typed) {
      out.push_back(separator);
      append_delimited_text(&out, format, types_text(v));
    }
    out.push_back('\n');
  }
  return out;
}

// Columns as wide as their widest entry, the name's to the left, the numbers' to the right.
std::string table_list(const std::vector<Listed>& items, bool typed) {
  // The headings are the first row, so they take part in the widths like any entry.
  std::vector<std::vector<std::string>> rows = {
      {"Variable", "Columns", "Decimals", "Labels", "Missing"}};
  if (typed) rows[0].push_back("Record types");
  for (const Listed& v : items) {
    rows.push_back({v.name,
                    v.first_column == v.last_column
                        ? std::to_string(v.first_column)
                        : std::to_string(v.first_column) + "-" + std::to_string(v.last_column),
                    std::to_string(v.decimals), thousands(v.labels), thousands(v.missing)});
    if (typed) rows.back().push_back(types_text(v));
  }
  // Rows all have as many cells as the headings, so one vector of widths serves them all.
  std::vector<size_t> widths(rows[0].size());
  for (const auto& row : rows)
    for (size_t k = 0; k < row.size(); ++k) widths[k] = std::max(widths[k], row[k].size());
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t k = 0; k < row.size(); ++k) {
      if (k > 0) line.append("  ");
      // Cannot go below zero, as the width is the largest size in its column.
      const std::string pad(widths[k] - row[k].size(), ' ');
      // Column 5, the record types, is text like the name and is also set left; the padding it
      // leaves at the line's end is stripped below.
      line.append(k == 0 || k == 5 ? row[k] + pad : pad + row[k]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.append(line).append("\n");
  }
  return out;
}

}  // namespace

// An unknown format is not an error here; it gets the table.
std::string variable_list(const TabulationSettings& settings, std::string_view format) {
  const std::vector<Listed> items = listed(settings);
  if (format == "json") return json_list(settings, items);
  const bool typed = !settings.record_types.types.empty();
  if (format == "csv") return delimited_list(items, Delimited::kCsv, typed);
  if (format == "tsv") return delimited_list(items, Delimited::kTsv, typed);
  return table_list(items, typed);
}

}  // namespace keldo
