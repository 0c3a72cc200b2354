#include "partial.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "case_fields.h"
#include "fatal.h"
#include "json_text.h"
#include "number_text.h"
#include "fields.h"

namespace keldo {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kChecksumKey = "\"checksum\": \"";

// The names of the settings of counting_settings, in the order in which a difference is named:
// what a setting depends on comes before it.
constexpr std::string_view kSettingsOrder[] = {"tables",    "conditions",     "if_line",
                                               "weighting", "missing_values", "labels"};

// FNV-1a, 64 bits: enough to tell a damaged document from the one written.
uint64_t checksum_of(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3u;
  }
  return hash;
}

// A string of bytes as a JSON string in ASCII: each byte is one character, U+0000 to U+00FF,
// so that names and parameter files of any encoding come back byte for byte.
void put_string(std::string* out, std::string_view bytes) {
  out->push_back('"');
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c < 0x20 || c >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out->append(escape);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

// Thrown while a document is read; read_partial gives it the document's name.
struct Damage {
  std::string what;
  bool checksum = false;  // its checksum does not match: `what` is not used
};

[[noreturn]] void damaged(std::string what) { throw Damage{std::move(what)}; }

// Whether `text` ends in the checksum member of the bytes before it, in the one form written.
bool checksum_matches(std::string_view text) {
  const size_t at = text.rfind(kChecksumKey);
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + kChecksumKey.size());
  char want[24];
  std::snprintf(want, sizeof want, "%016" PRIx64, checksum_of(text.substr(0, at)));
  const std::string expected = std::string(want) + "\"}";
  return rest == expected || rest == expected + "\n";
}

const Json& member(const Json& object, const char* key) {
  const auto at = object.find(key);
  if (at == object.end()) damaged(std::string("it has no member '") + key + "'");
  return *at;
}

// The bytes of a string written by put_string, as the parser gives it (UTF-8).
std::string decoded_bytes(const std::string& text, const char* what) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      // The parser has checked the UTF-8: a continuation byte follows.
      const auto next = static_cast<unsigned char>(text[++i]);
      bytes.push_back(static_cast<char>((c & 0x03) << 6 | (next & 0x3F)));
    } else {
      damaged(std::string(what) + " holds a character past U+00FF");
    }
  }
  return bytes;
}

std::string bytes_of(const Json& value, const char* what) {
  if (!value.is_string()) damaged(std::string(what) + " is not a string");
  return decoded_bytes(value.get_ref<const std::string&>(), what);
}

int64_t integer_of(const Json& value, int64_t low, int64_t high, const char* what) {
  int64_t number = 0;
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) damaged(std::string(what) + " is out of range");
    number = static_cast<int64_t>(u);
  } else if (value.is_number_integer()) {
    number = value.get<int64_t>();
  } else {
    damaged(std::string(what) + " is not an integer");
  }
  if (number < low || number > high) damaged(std::string(what) + " is out of range");
  return number;
}

// A weight sum written by decimal_text: an optional minus sign and digits, within 128 bits.
WeightSum sum_of(const Json& value) {
  const std::string text = bytes_of(value, "a cell's weight");
  const bool negative = !text.empty() && text[0] == '-';
  const size_t first = negative ? 1 : 0;
  if (first == text.size() || text.size() - first > 39)
    damaged("a cell's weight is not a whole number of units");
  const WeightUnits limit = (WeightUnits{1} << 127) - (negative ? 0 : 1);
  WeightUnits units = 0;
  for (size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') damaged("a cell's weight is not a whole number of units");
    const WeightUnits digit = static_cast<WeightUnits>(text[i] - '0');
    if (units > (limit - digit) / 10) damaged("a cell's weight is out of range");
    units = units * 10 + digit;
  }
  return static_cast<WeightSum>(negative ? WeightUnits{0} - units : units);
}

bool boolean_of(const Json& value, const char* what) {
  if (!value.is_boolean()) damaged(std::string(what) + " is not true or false");
  return value.get<bool>();
}

const Json& array_of(const Json& value, const char* what) {
  if (!value.is_array()) damaged(std::string(what) + " is not an array");
  return value;
}

int64_t checked_sum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) damaged("its counts add up past 9223372036854775807");
  return sum;
}

std::string columns_of(const TableVariable& variable) {
  return variable.name + " " + std::to_string(variable.first_column + 1) + "-" +
         std::to_string(variable.last_column + 1);
}

// The "records" setting of a partial of whole lines.
constexpr std::string_view kLineRecords = "whole lines, codes of up to 18 digits";

std::string variable_words(const TabulationSettings& settings, int index) {
  return columns_of(table_variable(settings, index));
}

// A code of a cell, of whichever width cells hold.
using CellCode = decltype(CellTally::row);

// Whether a code of `range` other than those of `excluded` (sorted, without repeats) passes
// `comparison`: whether a case can.
bool some_code_passes(ComparisonOp op, int64_t value, CodeRange range,
                      const std::vector<int64_t>& excluded) {
  const int64_t low = range.low, high = range.high;
  // Codes a..b hold one that is not excluded when they are more than the excluded among them.
  const auto open = [&](int64_t a, int64_t b) {
    if (a > b) return false;
    const auto from = std::lower_bound(excluded.begin(), excluded.end(), a);
    const auto to = std::upper_bound(excluded.begin(), excluded.end(), b);
    return static_cast<uint64_t>(to - from) <= static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  };
  switch (op) {
    case ComparisonOp::kEqual: return value >= low && value <= high && open(value, value);
    case ComparisonOp::kNotEqual:
      return (value > low && open(low, std::min(high, value - 1))) ||
             (value < high && open(std::max(low, value + 1), high));
    case ComparisonOp::kLess: return value > low && open(low, std::min(high, value - 1));
    case ComparisonOp::kLessOrEqual: return value >= low && open(low, std::min(high, value));
    case ComparisonOp::kGreater: return value < high && open(std::max(low, value + 1), high);
    case ComparisonOp::kGreaterOrEqual: return value <= high && open(std::max(low, value), high);
    case ComparisonOp::kNone: break;
  }
  return false;
}

// The codes declared missing for variable `index`, sorted, without repeats: as the tables of
// every code read them (`lines`), or as the classic ones do.
std::vector<int64_t> missing_codes(const TabulationSettings& settings, int index, bool lines) {
  std::vector<int64_t> codes;
  for (int i = 0; i < settings.missing.count; ++i)
    if (settings.missing.pairs[i].variable >= 0 && settings.missing.pairs[i].variable == index)
      codes.push_back(lines ? settings.missing.pairs[i].wide_code : settings.missing.pairs[i].code);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

// "the condition 'age 1-2 >= 3'", "the if line 'region 7-7 <> 5'".
std::string test_words(const char* what, const TabulationSettings& settings, int variable,
                       ComparisonOp op, int64_t value) {
  return std::string(what) + " '" + variable_words(settings, variable) + " " +
         std::string(comparison_text(op)) + " " + std::to_string(value) + "'";
}

// What holds of every code that a table counts from the columns of one of its variables. Only
// what holds of every case counted is used: the other tests of a run read other columns,
// which may hold anything.
struct CodeTests {
  const TableVariable* variable = nullptr;
  std::vector<int64_t> missing;  // the variable's missing values, sorted
  // The conditions and the if line that read the same columns: a code they leave out, or one
  // declared missing for a condition's variable, is never counted.
  struct Test {
    ComparisonOp op = ComparisonOp::kNone;
    int64_t value = 0;
    std::vector<int64_t> missing;
    std::string words;
  };
  std::vector<Test> tests;
  bool gives_slot = false;  // the weighting variable reads the same columns
};

CodeTests code_tests(const TabulationSettings& settings, const TableRequest& request,
                     const std::vector<CaseCondition>& conditions, const TableVariable& variable,
                     bool lines) {
  CodeTests out;
  out.variable = &variable;
  out.missing = missing_codes(settings, variable.index, lines);
  const auto same_columns = [&](int first, int last) {
    return first == variable.first_column && last == variable.last_column;
  };
  for (const CaseCondition& condition : conditions) {
    const VariableDef& def = settings.variables[condition.variable];
    if (!same_columns(def.first_column, def.last_column)) continue;
    CodeTests::Test test;
    test.op = condition.op;
    test.value = lines ? condition.wide_value : condition.value;
    test.missing = missing_codes(settings, condition.variable, lines);
    test.words =
        test_words("the condition", settings, condition.variable, condition.op, test.value);
    out.tests.push_back(std::move(test));
  }
  const CaseFilter& filter = settings.filter;
  if (filter.active && same_columns(request.filter_first_column, request.filter_last_column)) {
    const int64_t value = lines ? filter.wide_value : filter.value;
    out.tests.push_back({filter.op, value, {},
                         test_words("the if line", settings, filter.variable, filter.op, value)});
  }
  out.gives_slot =
      request.weighted && same_columns(request.weight_first_column, request.weight_last_column);
  return out;
}

// Why a cell cannot hold `code` of the variable of `tests` in weighting slot `slot`, or nothing.
std::string code_fault(const CodeTests& tests, CellCode code, int slot) {
  const TableVariable& variable = *tests.variable;
  const auto of = [&] { return "code " + std::to_string(code) + " of " + columns_of(variable); };
  if (std::binary_search(tests.missing.begin(), tests.missing.end(), int64_t{code}))
    return "cases of " + of() + ", which is a missing value of " + variable.name;
  for (const CodeTests::Test& test : tests.tests)
    if (std::binary_search(test.missing.begin(), test.missing.end(), int64_t{code}) ||
        !code_passes(test.op, code, test.value))
      return "cases of " + of() + ", which " + test.words + " leaves out";
  const int code_slot = code >= 0 && code < kWeightCodes ? static_cast<int>(code) : kWeightCodes;
  if (tests.gives_slot && slot != code_slot)
    return "cases of " + of() + " in weighting slot " + std::to_string(slot) +
           ", where the weighting variable, of the same columns, gives slot " +
           std::to_string(code_slot);
  return "";
}

// Why no case can count in `request` at all, or nothing: a condition or the if line that no
// code of its field passes. A one-way table counts the cases whose if-line variable is blank
// when the if line passes -1; a two-way table never does. By the classic rule a blank field
// reads as -1; read from whole lines (`lines`) it is no code, and -1 is a code like any other.
std::string table_fault(const TabulationSettings& settings, const TableRequest& request,
                        const std::vector<CaseCondition>& conditions, bool lines) {
  for (const CaseCondition& condition : conditions) {
    const VariableDef& def = settings.variables[condition.variable];
    const int64_t value = lines ? condition.wide_value : condition.value;
    std::vector<int64_t> excluded = missing_codes(settings, condition.variable, lines);
    if (!lines) {
      excluded.insert(std::lower_bound(excluded.begin(), excluded.end(), int64_t{-1}), -1);
      excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
    }
    if (!some_code_passes(condition.op, value,
                          field_code_range(def.first_column, def.last_column, lines), excluded))
      return test_words("the condition", settings, condition.variable, condition.op, value) +
             " passes no code of its columns";
  }
  const CaseFilter& filter = settings.filter;
  if (filter.active) {
    const int64_t value = lines ? filter.wide_value : filter.value;
    const std::vector<int64_t> excluded =
        request.column && !lines ? std::vector<int64_t>{-1} : std::vector<int64_t>{};
    CodeRange range =
        field_code_range(request.filter_first_column, request.filter_last_column, lines);
    // A one-way table tests a blank field as -1.
    if (lines && !request.column) range.low = std::min<int64_t>(range.low, -1);
    if (!some_code_passes(filter.op, value, range, excluded))
      return test_words("the if line", settings, filter.variable, filter.op, value) +
             (request.column ? " passes no code of its columns but blank, which a two-way table "
                               "leaves out"
                             : " passes no code of its columns");
  }
  return "";
}

std::string weight_words(double weight) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", weight);
  return text;
}

}  // namespace

CountingSettings counting_settings(const TabulationSettings& settings,
                                   const std::vector<TableRequest>& requests,
                                   const std::vector<CaseCondition>& conditions, bool weighted,
                                   const WeightField* weight_field, bool lines) {
  CountingSettings out;
  if (lines) out.emplace_back("records", kLineRecords);
  std::vector<int> read;  // every variable the run reads
  std::string tables, labels;
  for (const TableRequest& request : requests) {
    if (!tables.empty()) tables += "; ";
    tables += columns_of(request.row);
    read.push_back(request.row.index);
    if (request.column) {
      tables += " by " + columns_of(*request.column);
      read.push_back(request.column->index);
    }
  }
  out.emplace_back("tables", tables);
  std::string condition_words;
  for (const CaseCondition& condition : conditions) {
    if (!condition_words.empty()) condition_words += "; ";
    condition_words += variable_words(settings, condition.variable) + " " +
                       std::string(comparison_text(condition.op)) + " " +
                       std::to_string(lines ? condition.wide_value : condition.value);
    read.push_back(condition.variable);
  }
  out.emplace_back("conditions", condition_words.empty() ? "none" : condition_words);
  const CaseFilter& filter = settings.filter;
  if (filter.active) {
    out.emplace_back("if_line", variable_words(settings, filter.variable) + " " +
                                    std::string(comparison_text(filter.op)) + " " +
                                    std::to_string(lines ? filter.wide_value : filter.value));
    read.push_back(filter.variable);
  } else {
    out.emplace_back("if_line", "none");
  }
  if (weight_field != nullptr) {
    std::string words = "weight field " + weight_field->name + " " +
                        std::to_string(weight_field->first_column + 1) + "-" +
                        std::to_string(weight_field->last_column + 1) + ", ";
    words.append(std::to_string(weight_field->decimals)).append(" implied decimal places");
    out.emplace_back("weighting", words);
  } else if (weighted) {
    std::string words = "weights of " + variable_words(settings, settings.weights.variable) + ":";
    for (int code = 0; code < kWeightCodes; ++code)
      words.append(" ").append(weight_words(case_weight(settings, static_cast<int16_t>(code))));
    out.emplace_back("weighting", words);
  } else {
    out.emplace_back("weighting", "unweighted");
  }
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  std::string missing;
  for (const int variable : read) {
    std::vector<int64_t> codes;
    for (int i = 0; i < settings.missing.count; ++i)
      if (settings.missing.pairs[i].variable == variable)
        codes.push_back(lines ? settings.missing.pairs[i].wide_code
                              : settings.missing.pairs[i].code);
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    if (codes.empty()) continue;
    if (!missing.empty()) missing += "; ";
    missing += variable_words(settings, variable) + ":";
    for (const int64_t code : codes) missing.append(" ").append(std::to_string(code));
  }
  out.emplace_back("missing_values", missing.empty() ? "none" : missing);
  // The labels the reports show: the classic ones of codes 0..9 and those written for any code.
  std::vector<const TableVariable*> shown;
  for (const TableRequest& request : requests) {
    for (const TableVariable* variable :
         {&request.row, request.column ? &*request.column : nullptr}) {
      if (variable == nullptr) continue;
      bool seen = false;
      for (const TableVariable* other : shown) seen = seen || other->index == variable->index;
      if (!seen) shown.push_back(variable);
    }
  }
  for (const TableVariable* variable : shown) {
    std::map<int64_t, std::string> by_code;
    for (int e = settings.labels.by_variable[variable->index].first_written; e >= 0;
         e = settings.labels.written[e].next) {
      const int64_t code = settings.labels.written[e].code;
      by_code[code] = *find_written_label(settings, variable->index, code);
    }
    for (int code = 0; code < kLabelCodes; ++code) {
      const std::string* label = find_label(settings, variable->index, code);
      if (label != nullptr) by_code[code] += " / " + *label;
    }
    if (by_code.empty()) continue;
    if (!labels.empty()) labels += "; ";
    labels += columns_of(*variable) + ":";
    for (const auto& [code, text] : by_code)
      labels.append(" ").append(std::to_string(code)).append(" ").append(text);
  }
  out.emplace_back("labels", labels.empty() ? "none" : labels);
  return out;
}

std::string write_partial(const PartialDocument& document) {
  std::string out = "{";
  append_json_member(&out, "", "keldo_partial");
  append_number(&out, document.format);
  append_json_member(&out, ",\n", "keldo_version");
  put_string(&out, document.keldo_version);
  append_json_member(&out, ",\n", "parameter_file");
  put_string(&out, document.parameter_file);
  append_json_member(&out, ",\n", "parameter_text");
  put_string(&out, document.parameter_text);
  append_json_member(&out, ",\n", "data_file");
  put_string(&out, document.data.name);
  append_json_member(&out, ",\n", "data");
  append_json_member(&out, "{", "range");
  out.append(document.data.is_range ? "true" : "false");
  if (document.data.is_range) {
    append_json_member(&out, ", ", "size");
    append_number(&out, document.data.size);
    append_json_member(&out, ", ", "begin");
    append_number(&out, document.data.begin);
    append_json_member(&out, ", ", "end");
    append_number(&out, document.data.end);
  }
  append_json_member(&out, ", ", "ended_at_ctrl_z");
  out.append(document.data.ended_at_ctrl_z ? "true" : "false");
  append_json_member(&out, "},\n", "tables");
  out.append("[");
  for (size_t i = 0; i < document.tables.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append("[");
    put_string(&out, document.tables[i].row);
    if (document.tables[i].column) {
      out.append(", ");
      put_string(&out, *document.tables[i].column);
    }
    out.append("]");
  }
  append_json_member(&out, "],\n", "conditions");
  out.append("[");
  for (size_t i = 0; i < document.conditions.size(); ++i) {
    if (i > 0) out.append(", ");
    put_string(&out, document.conditions[i]);
  }
  append_json_member(&out, "],\n", "weighting");
  put_string(&out, document.weighted ? "weighted" : "unweighted");
  append_json_member(&out, ",\n", "weight_field");
  if (document.weight_field) {
    append_json_member(&out, "{", "variable");
    put_string(&out, *document.weight_field);
    append_json_member(&out, ", ", "decimals");
    append_number(&out, document.weight_decimals);
    append_json_member(&out, ", ", "places");
    append_number(&out, document.counts.scale.places);
    out.append("}");
  } else {
    out.append("null");
  }
  append_json_member(&out, ",\n", "settings");
  out.append("{");
  // By name, as a reader's object holds them.
  CountingSettings settings = document.settings;
  std::sort(settings.begin(), settings.end());
  for (size_t i = 0; i < settings.size(); ++i) {
    append_json_member(&out, i > 0 ? ",\n  " : "\n  ", settings[i].first);
    put_string(&out, settings[i].second);
  }
  append_json_member(&out, "},\n", "counts");
  out.append("[");
  for (size_t t = 0; t < document.counts.tables.size(); ++t) {
    const TableCounts& table = document.counts.tables[t];
    out.append(t > 0 ? ",\n" : "\n");
    append_json_member(&out, "{", "missing");
    append_number(&out, table.missing);
    append_json_member(&out, ", ", "filtered");
    append_number(&out, table.filtered);
    append_json_member(&out, ", ", "invalid_weight");
    append_number(&out, table.invalid_weight);
    append_json_member(&out, ", ", "cells");
    out.append("[");
    for (size_t i = 0; i < table.cells.size(); ++i) {
      const CellTally& cell = table.cells[i];
      out.append(i > 0 ? ",\n  [" : "\n  [");
      append_number(&out, cell.row);
      out.append(", ");
      append_number(&out, cell.column);
      out.append(", ");
      append_number(&out, cell.slot);
      out.append(", ");
      append_number(&out, cell.cases);
      if (document.weight_field) {
        out.append(", ");
        put_string(&out, decimal_text(cell.weight, 0));
      }
      out.append("]");
    }
    out.append("]}");
  }
  out.append("],\n");
  char sum[24];
  std::snprintf(sum, sizeof sum, "%016" PRIx64, checksum_of(out));
  out.append(kChecksumKey).append(sum).append("\"}\n");
  return out;
}

PartialDocument read_partial(std::string_view text, std::string_view name, bool check_sum) {
  PartialDocument document;
  try {
    // A document changed or cut short is a checksum error, even where the change leaves no
    // JSON text; but one of another format is told by its format, which may sum otherwise.
    const bool sum_matches = !check_sum || checksum_matches(text);
    Json root;
    try {
      root = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
      if (!sum_matches && text.find(kChecksumKey) != std::string_view::npos)
        throw Damage{"", true};
      damaged(std::string("it is not a JSON text: ") + error.what());
    }
    if (!root.is_object()) damaged("it is not a JSON object");
    const auto format = root.find("keldo_partial");
    if (format == root.end()) damaged("it has no member 'keldo_partial': it is no partial");
    document.format = static_cast<int>(integer_of(*format, 0, INT32_MAX, "keldo_partial"));
    if (document.format != kPartialFormat)
      damaged("it is of format " + std::to_string(document.format) +
              ", and this keldo reads format " + std::to_string(kPartialFormat));
    if (!sum_matches) throw Damage{"", true};
    document.keldo_version = bytes_of(member(root, "keldo_version"), "keldo_version");
    document.parameter_file = bytes_of(member(root, "parameter_file"), "parameter_file");
    document.parameter_text = bytes_of(member(root, "parameter_text"), "parameter_text");
    document.data.name = bytes_of(member(root, "data_file"), "data_file");
    const Json& data = member(root, "data");
    if (!data.is_object()) damaged("data is not an object");
    document.data.is_range = boolean_of(member(data, "range"), "data.range");
    if (document.data.is_range) {
      document.data.size = integer_of(member(data, "size"), 0, INT64_MAX, "data.size");
      document.data.begin =
          integer_of(member(data, "begin"), 0, document.data.size, "data.begin");
      document.data.end =
          integer_of(member(data, "end"), document.data.begin, document.data.size, "data.end");
    }
    document.data.ended_at_ctrl_z =
        boolean_of(member(data, "ended_at_ctrl_z"), "data.ended_at_ctrl_z");
    for (const Json& table : array_of(member(root, "tables"), "tables")) {
      if (!table.is_array() || table.empty() || table.size() > 2)
        damaged("a table is not an array of one or two names");
      TableSpec named{bytes_of(table[0], "a table's variable"), std::nullopt};
      if (table.size() == 2) named.column = bytes_of(table[1], "a table's variable");
      document.tables.push_back(std::move(named));
    }
    if (document.tables.empty()) damaged("it has no table");
    for (const Json& condition : array_of(member(root, "conditions"), "conditions"))
      document.conditions.push_back(bytes_of(condition, "a condition"));
    const std::string weighting = bytes_of(member(root, "weighting"), "weighting");
    if (weighting != "weighted" && weighting != "unweighted")
      damaged("weighting is neither 'weighted' nor 'unweighted'");
    document.weighted = weighting == "weighted";
    const Json& field = member(root, "weight_field");
    if (!field.is_null()) {
      if (!field.is_object()) damaged("weight_field is neither null nor an object");
      document.weight_field = bytes_of(member(field, "variable"), "weight_field.variable");
      document.weight_decimals = static_cast<int>(
          integer_of(member(field, "decimals"), 0, kMaxWeightDecimals, "weight_field.decimals"));
      document.counts.scale.places =
          static_cast<int>(integer_of(member(field, "places"), document.weight_decimals,
                                      kMaxWeightPlaces, "weight_field.places"));
      if (document.weighted) damaged("it is weighted both by weights and by a weight field");
    }
    const size_t cell_size = document.weight_field ? 5 : 4;
    const Json& settings = member(root, "settings");
    if (!settings.is_object()) damaged("settings is not an object");
    for (const auto& [key, value] : settings.items())
      document.settings.emplace_back(decoded_bytes(key, "a setting's name"),
                                     bytes_of(value, "a setting"));
    const Json& counts = array_of(member(root, "counts"), "counts");
    if (counts.size() != document.tables.size())
      damaged("it has " + std::to_string(counts.size()) + " tables of counts for " +
              std::to_string(document.tables.size()) + " tables");
    for (const Json& table : counts) {
      if (!table.is_object()) damaged("a table of counts is not an object");
      TableCounts out;
      out.missing = integer_of(member(table, "missing"), 0, INT64_MAX, "missing");
      out.filtered = integer_of(member(table, "filtered"), 0, INT64_MAX, "filtered");
      out.invalid_weight =
          integer_of(member(table, "invalid_weight"), 0, INT64_MAX, "invalid_weight");
      int64_t records = checked_sum(checked_sum(out.missing, out.filtered), out.invalid_weight);
      for (const Json& cell : array_of(member(table, "cells"), "cells")) {
        if (!cell.is_array() || cell.size() != cell_size)
          damaged(cell_size == 4 ? "a cell is not an array of row, column, slot and cases"
                                 : "a cell is not an array of row, column, slot, cases and "
                                   "weight");
        CellTally c;
        c.row = integer_of(cell[0], INT64_MIN + 1, INT64_MAX, "a cell's row");
        c.column = integer_of(cell[1], INT64_MIN + 1, INT64_MAX, "a cell's column");
        c.slot = static_cast<uint8_t>(integer_of(cell[2], 0, kWeightSlots - 1, "a cell's slot"));
        c.cases = integer_of(cell[3], 1, INT64_MAX, "a cell's cases");
        if (cell_size == 5) c.weight = sum_of(cell[4]);
        if (!out.cells.empty() &&
            std::tie(out.cells.back().row, out.cells.back().column, out.cells.back().slot) >=
                std::tie(c.row, c.column, c.slot))
          damaged("its cells are not in order");
        records = checked_sum(records, c.cases);
        out.cells.push_back(c);
      }
      document.counts.tables.push_back(std::move(out));
    }
  } catch (const Damage& damage) {
    if (damage.checksum) throw partial_checksum_mismatch(name);
    throw bad_partial(name, damage.what);
  } catch (const Json::exception& error) {
    throw bad_partial(name, error.what());
  }
  return document;
}

bool partial_counts_lines(const PartialDocument& document) {
  for (const auto& [key, value] : document.settings)
    if (key == "records") return true;
  return false;
}

void check_partial_weighting(const PartialDocument& document,
                             const TabulationSettings& settings, std::string_view name) {
  if (!document.weighted) return;
  const std::string is = "its weighting is 'weighted' (by the weights section), which ";
  if (!settings.weights.detected)
    throw bad_partial(name, is + "does not match its parameter text: it defines no weights");
  if (settings.weights.variable < 0)
    throw bad_partial(name, is + "does not match its parameter text: its weights are of '" +
                                settings.weights.variable_name + "', which is not a variable");
}

void check_partial_counts(const PartialDocument& document, const TabulationSettings& settings,
                          const std::vector<TableRequest>& requests,
                          const std::vector<CaseCondition>& conditions,
                          const WeightField* weight_field, std::string_view name) {
  if (document.counts.tables.size() != requests.size())
    throw bad_partial(name, "its counts are not those of its tables");
  const int places = document.counts.scale.places;
  // The most units one weight of the field can make: (10^width - 1) x 10^(places - decimals).
  WeightUnits most = 0;
  if (weight_field != nullptr) {
    const int width = weight_field->last_column - weight_field->first_column + 1;
    most = (power_of_ten(width) - 1) * power_of_ten(places - weight_field->decimals);
  }
  const bool lines = partial_counts_lines(document);
  // By the classic rule a code -1 is a blank field, never counted.
  const int64_t blank = lines ? kBlankCode : -1;
  for (size_t t = 0; t < requests.size(); ++t) {
    const TableRequest& request = requests[t];
    CodeRange rows, columns;
    table_code_ranges(request, lines, &rows, &columns);
    const std::vector<CellTally>& cells = document.counts.tables[t].cells;
    if (!cells.empty()) {
      const std::string fault = table_fault(settings, request, conditions, lines);
      if (!fault.empty())
        throw bad_partial(name, "table " + std::to_string(t + 1) + " has cases, but " + fault);
    }
    const CodeTests row_tests = code_tests(settings, request, conditions, request.row, lines);
    const CodeTests column_tests =
        request.column ? code_tests(settings, request, conditions, *request.column, lines)
                       : CodeTests{};
    for (const CellTally& cell : cells) {
      // Blank fields are never counted, and a field yields only codes of its width.
      const bool fits = cell.row != blank && cell.row >= rows.low && cell.row <= rows.high &&
                        (request.column ? cell.column != blank : cell.column == 0) &&
                        cell.column >= columns.low && cell.column <= columns.high &&
                        (request.weighted || cell.slot == 0);
      if (!fits)
        throw bad_partial(name, "table " + std::to_string(t + 1) +
                                    " has a cell that its variables cannot hold: row code " +
                                    std::to_string(cell.row) + ", column code " +
                                    std::to_string(cell.column) + ", weighting slot " +
                                    std::to_string(cell.slot));
      // What the variables' settings leave out of a table.
      std::string fault = code_fault(row_tests, cell.row, cell.slot);
      if (fault.empty() && request.column) {
        fault = code_fault(column_tests, cell.column, cell.slot);
        if (fault.empty() && request.column->first_column == request.row.first_column &&
            request.column->last_column == request.row.last_column && cell.column != cell.row)
          fault = "cases of row code " + std::to_string(cell.row) + " and column code " +
                  std::to_string(cell.column) + ", which its variables " +
                  columns_of(request.row) + " and " + columns_of(*request.column) +
                  " cannot differ in";
      }
      if (!fault.empty())
        throw bad_partial(name, "table " + std::to_string(t + 1) + " has " + fault);
      if (weight_field == nullptr) {
        if (cell.weight != 0) throw bad_partial(name, "it has weight sums but no weight field");
        continue;
      }
      // A sum beyond what its cases' weights can make up is not one the run counted.
      if (!sums_stay_exact(*weight_field, places, cell.cases))
        throw bad_partial(name, "table " + std::to_string(t + 1) +
                                    " has more cases than their weights can be summed for");
      const WeightUnits magnitude = cell.weight < 0 ? WeightUnits{0} - static_cast<WeightUnits>(cell.weight)
                                                    : static_cast<WeightUnits>(cell.weight);
      if (magnitude > most * static_cast<WeightUnits>(cell.cases))
        throw bad_partial(name, "table " + std::to_string(t + 1) +
                                    " has a weight sum that its cases cannot make up");
    }
  }
}

std::vector<size_t> merge_order(const std::vector<PartialDocument>& documents,
                                const std::vector<CountingSettings>& settings,
                                const std::vector<std::string>& names) {
  // The settings first: partials of different runs are never added. Each setting that differs
  // is named by its own name, the first of them in the order of kSettingsOrder: other tables
  // read other variables, so that their labels and missing values differ too, and are not
  // what to name.
  const auto rank = [](const std::string& key) {
    const auto* at = std::find(std::begin(kSettingsOrder), std::end(kSettingsOrder), key);
    return at - std::begin(kSettingsOrder);
  };
  const auto by_rank = [&](const std::string& a, const std::string& b) {
    return std::make_pair(rank(a), a) < std::make_pair(rank(b), b);
  };
  std::map<std::string, std::string> first(settings[0].begin(), settings[0].end());
  for (size_t i = 1; i < documents.size(); ++i) {
    std::map<std::string, std::string> other(settings[i].begin(), settings[i].end());
    std::vector<std::string> keys;
    for (const auto& [key, value] : first) keys.push_back(key);
    for (const auto& [key, value] : other)
      if (first.count(key) == 0) keys.push_back(key);
    std::sort(keys.begin(), keys.end(), by_rank);
    for (const std::string& key : keys) {
      const auto a = first.find(key), b = other.find(key);
      if (a == first.end() || b == other.end() || a->second != b->second) {
        std::string what = key;
        std::replace(what.begin(), what.end(), '_', ' ');
        throw partials_differ(names[0], names[i], what);
      }
    }
  }
  std::vector<size_t> order;
  std::vector<char> placed(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    if (placed[i]) continue;
    const PartialData& data = documents[i].data;
    if (!data.is_range) {
      order.push_back(i);
      placed[i] = 1;
      continue;
    }
    // Every range of the same file, in file order.
    std::vector<size_t> group;
    for (size_t k = i; k < documents.size(); ++k) {
      const PartialData& other = documents[k].data;
      if (other.is_range && other.name == data.name && other.size == data.size) {
        group.push_back(k);
        placed[k] = 1;
      }
    }
    std::stable_sort(group.begin(), group.end(), [&](size_t a, size_t b) {
      return std::tie(documents[a].data.begin, documents[a].data.end) <
             std::tie(documents[b].data.begin, documents[b].data.end);
    });
    int64_t covered = 0;  // bytes [0, covered) are in the ranges so far
    size_t last = group.front();
    for (const size_t k : group) {
      const PartialData& range = documents[k].data;
      if (range.begin > covered) throw partials_leave_a_gap(data.name, covered, range.begin - 1);
      if (range.begin < covered && range.end > range.begin)
        throw partials_overlap(names[last], names[k], data.name, range.begin,
                               std::min(covered, range.end) - 1);
      if (range.end > covered) {
        covered = range.end;
        last = k;
      }
      order.push_back(k);
    }
    if (covered < data.size) throw partials_leave_a_gap(data.name, covered, data.size - 1);
  }
  return order;
}

RunCounts add_partial_counts(const std::vector<PartialDocument>& documents,
                             const std::vector<size_t>& order,
                             const std::vector<std::string>& names) {
  RunCounts total;
  total.tables.resize(documents[order.front()].counts.tables.size());
  // Every count of a table is at most its records, so records that stay below 2^63 keep every
  // sum exact.
  std::vector<int64_t> records(total.tables.size());
  for (const size_t k : order) {
    const RunCounts& counts = documents[k].counts;
    try {
      for (size_t t = 0; t < total.tables.size(); ++t) {
        const TableCounts& from = counts.tables[t];
        records[t] = checked_sum(records[t], from.missing);
        records[t] = checked_sum(records[t], from.filtered);
        records[t] = checked_sum(records[t], from.invalid_weight);
        for (const CellTally& cell : from.cells) records[t] = checked_sum(records[t], cell.cases);
      }
    } catch (const Damage& damage) {
      throw bad_partial(names[k], damage.what + " with those before it");
    }
    add_counts(&total, counts);
    if (documents[k].data.ended_at_ctrl_z) break;
  }
  return total;
}

}  // namespace keldo
