// Partial documents: the settings that counting depends on, the checks of a document's counts
// against them, and the order in which partials are merged.
#include "partial.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <tuple>

#include "case_fields.h"
#include "fatal.h"
#include "json_text.h"
#include "number_text.h"
#include "fields.h"

namespace keldo {

namespace {

// The names of the settings of counting_settings, in the order in which a difference is named:
// what a setting depends on comes before it.
constexpr std::string_view kSettingsOrder[] = {
    "tables",         "conditions", "if_line",        "weighting",
    "missing_values", "groups",     "missing_codes_shown", "labels"};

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

// A grouped variable's codes are its groups, which nothing else reads: none of its tests hold of
// them. With --include-missing (`keeps_missing`) a table shows its variable's missing values.
CodeTests code_tests(const TabulationSettings& settings, const TableRequest& request,
                     const std::vector<CaseCondition>& conditions, const TableVariable& variable,
                     bool lines, bool keeps_missing) {
  CodeTests out;
  out.variable = &variable;
  if (groups_of(settings, variable.index) != nullptr) return out;
  if (!keeps_missing) out.missing = missing_codes(settings, variable.index, lines);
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

// The words of node `node` of `condition`, added to *out: the comparisons as the if line's are
// written, the lists and the rest as -i writes them, a condition of several words in
// parentheses but at the top (`top`), where its parts joined by and are parted by "; ".
void add_condition_words(const TabulationSettings& settings, const Condition& condition,
                         int node, bool lines, bool top, std::string* out) {
  const ConditionNode& n = condition.nodes[static_cast<size_t>(node)];
  switch (n.kind) {
    case ConditionKind::kCompare:
      out->append(variable_words(settings, n.variable))
          .append(" ")
          .append(comparison_text(n.op))
          .append(" ")
          .append(std::to_string(lines ? n.wide_value : n.value));
      return;
    case ConditionKind::kIn:
      out->append(variable_words(settings, n.variable)).append(" in ");
      for (int k = 0; k < n.span_count; ++k) {
        const CodeSpan& span = condition.spans[static_cast<size_t>(n.first_span + k)];
        if (k > 0) out->append(",");
        out->append(std::to_string(lines ? span.low : span.narrow_low));
        if (span.high != span.low)
          out->append("-").append(std::to_string(lines ? span.high : span.narrow_high));
      }
      return;
    case ConditionKind::kMissing:
      out->append("missing(").append(variable_words(settings, n.variable)).append(")");
      return;
    case ConditionKind::kNot:
      out->append("not ");
      add_condition_words(settings, condition, n.left, lines, false, out);
      return;
    case ConditionKind::kAnd:
    case ConditionKind::kOr: {
      const bool parted = top && n.kind == ConditionKind::kAnd;
      if (!top) out->append("(");
      add_condition_words(settings, condition, n.left, lines, parted, out);
      out->append(parted ? "; " : n.kind == ConditionKind::kAnd ? " and " : " or ");
      add_condition_words(settings, condition, n.right, lines, parted, out);
      if (!top) out->append(")");
      return;
    }
  }
}

std::string weight_words(double weight) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", weight);
  return text;
}

}  // namespace

CountingSettings counting_settings(const TabulationSettings& settings,
                                   const std::vector<TableRequest>& requests,
                                   const Condition& condition, bool weighted,
                                   const WeightField* weight_field, bool lines,
                                   const std::vector<WeightField>& replicate_weights,
                                   bool include_missing) {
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
    for (const TableVariable& layer : request.layers) {
      tables += " by " + columns_of(layer);
      read.push_back(layer.index);
    }
  }
  out.emplace_back("tables", tables);
  std::string condition_words;
  if (!condition.empty()) add_condition_words(settings, condition, condition.root(), lines,
                                              /*top=*/true, &condition_words);
  for (const ConditionNode& node : condition.nodes)
    if (node.is_test()) read.push_back(node.variable);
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
    // Replicate weights: each one's columns, in order.
    for (size_t r = 0; r < replicate_weights.size(); ++r) {
      const WeightField& replicate = replicate_weights[r];
      words.append(r == 0 ? "; replicate weights " : ", ").append(replicate.name);
      words.append(" ").append(std::to_string(replicate.first_column + 1)).append("-");
      words.append(std::to_string(replicate.last_column + 1));
    }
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
    std::vector<const TableVariable*> variables = {&request.row};
    if (request.column) variables.push_back(&*request.column);
    for (const TableVariable& layer : request.layers) variables.push_back(&layer);
    for (const TableVariable* variable : variables) {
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
  std::string grouped;
  for (const TableVariable* variable : shown) {
    const VariableGroups* groups = groups_of(settings, variable->index);
    if (groups == nullptr) continue;
    if (!grouped.empty()) grouped += "; ";
    grouped += columns_of(*variable) + ":";
    for (size_t k = 0; k < groups->groups.size(); ++k) {
      const CodeGroup& group = groups->groups[k];
      grouped.append(k == 0 ? " " : ", ").append(std::to_string(group.low));
      if (group.high == INT64_MAX)
        grouped.append("-");
      else if (group.high != group.low)
        grouped.append("-").append(std::to_string(group.high));
      grouped.append(" ").append(group.label);
    }
  }
  if (!grouped.empty()) out.emplace_back("groups", grouped);
  if (include_missing) out.emplace_back("missing_codes_shown", "the tables show them as codes");
  return out;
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
  // A grouped variable yields the codes of its groups.
  const auto grouped = [&](const TableVariable& variable, CodeRange* range) {
    const VariableGroups* groups = groups_of(settings, variable.index);
    if (groups != nullptr) *range = {1, static_cast<int64_t>(groups->groups.size())};
    return groups != nullptr;
  };
  for (size_t t = 0; t < requests.size(); ++t) {
    const TableRequest& request = requests[t];
    CodeRange rows, columns;
    table_code_ranges(request, lines, &rows, &columns);
    bool some_grouped = grouped(request.row, &rows);
    if (request.column) some_grouped = grouped(*request.column, &columns) || some_grouped;
    const std::vector<CellTally>& cells = document.counts.tables[t].cells;
    if (!cells.empty()) {
      const std::string fault = table_fault(settings, request, conditions, lines);
      if (!fault.empty())
        throw bad_partial(name, "table " + std::to_string(t + 1) + " has cases, but " + fault);
    }
    const bool keeps = document.include_missing;
    const CodeTests row_tests =
        code_tests(settings, request, conditions, request.row, lines, keeps);
    const CodeTests column_tests =
        request.column ? code_tests(settings, request, conditions, *request.column, lines, keeps)
                       : CodeTests{};
    // Each layer's codes as its variables can hold them.
    const TableCounts& table_counts = document.counts.tables[t];
    if (table_counts.layers.size() > 0 && request.layers.empty())
      throw bad_partial(name, "table " + std::to_string(t + 1) + " has layers, but no layer "
                                                                 "variables");
    for (const std::vector<int64_t>& codes : table_counts.layers) {
      for (size_t j = 0; j < request.layers.size(); ++j) {
        const TableVariable& layer = request.layers[j];
        CodeRange range = field_code_range(layer.first_column, layer.last_column, lines);
        grouped(layer, &range);
        std::string fault;
        if (codes[j] == blank || codes[j] < range.low || codes[j] > range.high)
          fault = "a layer that its variables cannot hold: code " + std::to_string(codes[j]) +
                  " of " + columns_of(layer);
        else {
          // A layer's cells may be of any slot: the slot is checked with the row's code only.
          CodeTests tests =
              code_tests(settings, request, conditions, layer, lines, document.include_missing);
          tests.gives_slot = false;
          fault = code_fault(tests, codes[j], 0);
        }
        if (!fault.empty())
          throw bad_partial(name, "table " + std::to_string(t + 1) + " has " + fault);
      }
    }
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
        if (fault.empty() && !some_grouped &&
            request.column->first_column == request.row.first_column &&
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

}  // namespace keldo
