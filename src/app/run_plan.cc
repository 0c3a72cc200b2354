/*
 * Turns the names and lists of a command line into variable indexes, weight fields, missing codes
 * and code groups. The read_ functions check syntax alone and need no settings; the resolve_ and
 * add_ functions look names up and throw on an unknown one. resolve_run builds the plan,
 * resolve_replicate_weights adds to it, and set_weighting makes its tables from the indexes
 * resolve_run stored. Column positions are copied into weight fields, so anything that moves the
 * variables' columns has to come before the plan is resolved.
 */
#include "run_plan.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "fatal.h"
#include "dictionary.h"
#include "fields.h"
#include "text.h"

namespace keldo {

namespace {

// The edit distance of two names: the fewest letters put in, taken out or changed.
size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the usual distance table is enough: after pass i, row[j] is the distance between
  // the first i letters of a and the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's entry at j - 1, which the write to row[j - 1] has already replaced.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The three choices are dropping a letter of a, putting in a letter of b, and keeping or
      // changing one. "sex" to "sec" costs 1, by the last of them.
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The error of a name of the command line that names no variable: it says which parameter file
// or dictionary was read, and its names nearest to `name` (at most three, in their order there).
FatalError unknown_name(const TabulationSettings& settings, const std::string& name) {
  std::vector<std::string> nearest;
  size_t best = SIZE_MAX;
  for (const VariableDef& def : settings.variables) {
    // Several variables may share a name; it is suggested once.
    if (std::find(nearest.begin(), nearest.end(), def.name) != nearest.end()) continue;
    const size_t distance = edit_distance(name, def.name);
    if (distance > best) continue;
    // A nearer name discards the farther ones and an equal one joins them. Distances 3, 2, 2, 4
    // leave the second and third names.
    if (distance < best) nearest.clear();
    best = distance;
    if (nearest.size() < 3) nearest.push_back(def.name);
  }
  return invalid_variable_name(name, nullptr, settings.parameter_file, nearest);
}

// The variable of a command line's name (as resolve_variables resolves a row's name).
int resolve_variable(const TabulationSettings& settings, std::string_view name) {
  // An unknown name throws inside resolve_variables, so the index returned can be used without a
  // check.
  int index = -1;
  std::optional<int> unused;
  resolve_variables(settings, name, std::nullopt, &index, &unused);
  return index;
}

// The weight field of --weight-field (a variable's name as written) and --weight-decimals.
std::optional<WeightField> resolve_weight_field(const TabulationSettings& settings,
                                                const std::optional<std::string>& name,
                                                std::optional<int> decimals) {
  if (!name) return std::nullopt;
  const int index = resolve_variable(settings, *name);
  const VariableDef& def = settings.variables[index];
  // The field takes a copy of the columns as they stand now. With several record types,
  // choose_unit must therefore have shifted them already, or the weight would be read from the
  // wrong place.
  WeightField field;
  field.name = def.name;
  field.first_column = def.first_column;
  field.last_column = def.last_column;
  // A dictionary's implied decimals for the field are the default of --weight-decimals.
  field.decimals = decimals.value_or(implied_decimals(settings, index));
  // Both columns belong to the field: columns 5 to 12 are 8 wide.
  const int width = def.last_column - def.first_column + 1;
  if (width > kMaxWeightColumns) throw weight_field_too_wide(def.name, width);
  return field;
}

}  // namespace

const std::string* read_conditions(const std::vector<std::string>& texts, Condition* condition,
                                   ConditionSyntaxError* error) {
  *condition = Condition{};
  // Stops at the first faulty text and returns a pointer into `texts`, so the caller's vector must
  // outlive it. *condition then holds only the texts before that one.
  for (const std::string& text : texts) {
    Condition one;
    if (!parse_condition(text, &one, error)) return &text;
    join_conditions(one, condition);
  }
  return nullptr;
}

RunPlan resolve_run(const TabulationSettings& settings, const std::vector<TableSpec>& tables,
                     const Condition& parsed_condition,
                     const std::optional<std::string>& weight_field,
                     std::optional<int> weight_decimals) {
  RunPlan run;
  // Each pass adds one entry to rows, columns and layers alike, so the same index means the same
  // table in all three; set_weighting relies on it.
  for (const TableSpec& table : tables) {
    int row_index = -1;
    std::optional<int> column_index;
    resolve_variables(settings, table.row,
                      table.column ? std::optional<std::string_view>(*table.column) : std::nullopt,
                      &row_index, &column_index);
    run.rows.push_back(row_index);
    run.columns.push_back(column_index);
    std::vector<int>& layers = run.layers.emplace_back();
    for (const std::string& layer : table.layers)
      layers.push_back(resolve_variable(settings, layer));
  }
  const CaseFilter& filter = settings.filter;
  const ParameterLine filter_line{settings.parameter_file, filter.line};
  // The filter comes from the parameter file, so its error carries that file's line. It waits
  // until the tables are resolved, and a bad table name is thus reported first.
  if (filter.active && filter.variable < 0)
    throw invalid_variable_name(filter.variable_name, &filter_line);
  // The parsed condition is copied and only the copy gets indexes, so the caller can resolve the
  // same one against other settings.
  run.count.condition = parsed_condition;
  for (ConditionNode& node : run.count.condition.nodes)
    if (node.is_test()) node.variable = resolve_variable(settings, node.name);
  run.count.weight_field = resolve_weight_field(settings, weight_field, weight_decimals);
  return run;
}

namespace {

// NAME1-NAME9 split into its prefix and numbers, when both ends are a prefix and digits (the
// same prefix) with the first number at most the last. *width is the digits' count when both
// ends have the same count, else 0.
bool numbered_range(std::string_view first, std::string_view last, std::string* prefix,
                    int64_t* low, int64_t* high, int* width) {
  // Where the digits at the end of a name begin: 3 for "rep01", and the name's full length when it
  // ends in no digit.
  const auto digits_at = [](std::string_view name) {
    size_t at = name.size();
    while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9') --at;
    return at;
  };
  const size_t a = digits_at(first), b = digits_at(last);
  // Each end needs digits, and what precedes them must be equal: "rep1-wt9" is no range.
  if (a == first.size() || b == last.size() || first.substr(0, a) != last.substr(0, b))
    return false;
  // At most nine digits an end, which keeps stoll well within its range.
  if (first.size() - a > 9 || last.size() - b > 9) return false;
  *prefix = std::string(first.substr(0, a));
  *low = std::stoll(std::string(first.substr(a)));
  *high = std::stoll(std::string(last.substr(b)));
  *width = first.size() - a == last.size() - b ? static_cast<int>(first.size() - a) : 0;
  // "rep01-rep80" gives prefix "rep", 1, 80 and width 2; "rep1-rep80" has ends of unequal length,
  // so its width is 0 and nothing is padded.
  return *low <= *high;
}

// The names an item of --replicate-weights stands for, lower case.
std::vector<std::string> replicate_names(const TabulationSettings& settings,
                                         std::string_view item) {
  const std::string name = lower_case(item);
  // A variable whose whole name is the item comes first, so a name that itself holds a hyphen or
  // ends in a star is not taken for a pattern.
  if (find_last_variable(settings, name) >= 0) return {name};
  std::vector<std::string> names;
  if (name.ends_with('*')) {
    const std::string_view prefix = std::string_view(name).substr(0, name.size() - 1);
    // A name shared by several variables is listed once; listed twice, it would be refused as a
    // repeated weight.
    for (const VariableDef& def : settings.variables)
      if (def.name.starts_with(prefix) &&
          std::find(names.begin(), names.end(), def.name) == names.end())
        names.push_back(def.name);
    if (names.empty()) throw invalid_variable_name(name, nullptr, settings.parameter_file);
    return names;
  }
  const size_t hyphen = name.find('-');
  std::string prefix;
  int64_t low = 0, high = 0;
  int width = 0;
  if (hyphen == std::string::npos ||
      !numbered_range(std::string_view(name).substr(0, hyphen),
                      std::string_view(name).substr(hyphen + 1), &prefix, &low, &high, &width))
    return {name};  // named as it is: resolving it says it is no variable
  // With width 2, 7 becomes "07" and 12 stays as it is. The names are not looked up here: a gap in
  // the numbering throws when resolve_weight_field meets the missing one.
  for (int64_t n = low; n <= high; ++n) {
    std::string number = std::to_string(n);
    if (static_cast<int>(number.size()) < width)
      number.insert(0, static_cast<size_t>(width) - number.size(), '0');
    names.push_back(prefix + number);
  }
  return names;
}

}  // namespace

void resolve_replicate_weights(const TabulationSettings& settings,
                               const std::vector<std::string>& items,
                               std::optional<int> weight_decimals, RunPlan* plan) {
  std::vector<WeightField>& fields = plan->count.replicate_weights;
  // The fields replace those of an earlier call instead of adding to them.
  fields.clear();
  for (const std::string& item : items)
    for (const std::string& name : replicate_names(settings, item)) {
      const WeightField field = *resolve_weight_field(settings, name, weight_decimals);
      // Compared across items as well as within one, so "rep1-rep5,rep5" throws.
      for (const WeightField& before : fields)
        if (before.name == field.name) throw replicate_weight_repeated(field.name);
      fields.push_back(field);
    }
  // No items leave the list empty without an error; exactly one field is refused.
  if (fields.size() == 1) throw too_few_replicate_weights();
}

// Needs the rows, columns and layers from resolve_run. The tables are rebuilt from nothing, so it
// may be called again with another weighting.
void set_weighting(const TabulationSettings& settings, bool weighted, RunPlan* plan) {
  plan->weighted = weighted;
  plan->count.tables.clear();
  for (size_t i = 0; i < plan->rows.size(); ++i) {
    TableRequest& table = plan->count.tables.emplace_back(
        make_table_request(settings, plan->rows[i], plan->columns[i], weighted));
    for (const int layer : plan->layers[i]) table.layers.push_back(table_variable(settings, layer));
  }
}

void resolve_variables(const TabulationSettings& settings, std::string_view row_name,
                       std::optional<std::string_view> column_name, int* row_index,
                       std::optional<int>* column_index) {
  const std::string row = lower_case(row_name);
  // Without a column name this is an empty string that is never looked up.
  const std::string column = lower_case(column_name.value_or(""));
  // Unlike the entries of the parameter file, a command-line name means its last variable.
  *row_index = find_last_variable(settings, row);
  const int found_column = column_name ? find_last_variable(settings, column) : -1;
  // The row is reported before the column when both are unknown. *column_index is set only if
  // neither throws.
  if (*row_index < 0) throw unknown_name(settings, row);
  if (column_name && found_column < 0) throw unknown_name(settings, column);
  *column_index = column_name ? std::optional<int>(found_column) : std::nullopt;
}

namespace {

// A code of a list of missing values: an optional sign and digits, at most 18 of them.
bool read_code_text(std::string_view text, int64_t* code) {
  size_t digits = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
  // The first test refuses an empty text as well as a sign alone. The second counts digits without
  // the sign, and its limit keeps the value within int64_t.
  if (digits == text.size() || text.size() - digits > kMaxCodeColumns) return false;
  for (size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  *code = read_wide_decimal(text.data(), text.size());
  return true;
}

}  // namespace

// Works through the list item by item. On failure *name and *codes may already hold what came
// before the fault, so they count only when it returns true.
bool read_missing_values(std::string_view text, std::string* name, std::vector<int64_t>* codes,
                         std::string* fault) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    *fault = "write VAR=CODE[,CODE|LOW-HIGH]...";
    return false;
  }
  *name = lower_case(text.substr(0, equals));
  std::string_view list = text.substr(equals + 1);
  codes->clear();
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // LOW-HIGH: a hyphen after the first character, so that a code may be negative.
    const size_t hyphen = item.size() > 1 ? item.find('-', 1) : std::string_view::npos;
    int64_t low = 0, high = 0;
    // "-9" has no hyphen past its first character and is one code. "-9--5" splits at the second
    // hyphen into -9 and -5 and adds five codes.
    if (hyphen == std::string_view::npos) {
      if (!read_code_text(item, &low)) {
        *fault = "write VAR=CODE[,CODE|LOW-HIGH]...";
        return false;
      }
      codes->push_back(low);
    } else {
      if (!read_code_text(item.substr(0, hyphen), &low) ||
          !read_code_text(item.substr(hyphen + 1), &high)) {
        *fault = "write VAR=CODE[,CODE|LOW-HIGH]...";
        return false;
      }
      // A range of exactly kMaxRangeCodes passes, since high - low is then one less. Ends of at
      // most 18 digits cannot overflow the subtraction.
      if (high < low || high - low >= kMaxRangeCodes) {
        *fault = "a range is LOW-HIGH of at most " + std::to_string(kMaxRangeCodes) + " codes";
        return false;
      }
      for (int64_t code = low; code <= high; ++code) codes->push_back(code);
    }
    if (comma == std::string_view::npos) break;
    // A comma at the end leaves an empty item for the next pass, which read_code_text refuses.
    list.remove_prefix(comma + 1);
  }
  return true;
}

// Reads the texts a second time because their names can be resolved only with the settings at
// hand. An unknown name throws, with the codes of earlier lists already added.
void add_missing_values(const std::vector<std::string>& lists, TabulationSettings* settings) {
  for (const std::string& list : lists) {
    std::string name, fault;
    std::vector<int64_t> codes;
    if (!read_missing_values(list, &name, &codes, &fault)) continue;  // read before
    const int index = resolve_variable(*settings, name);
    for (const int64_t code : codes) add_missing_value(index, code, settings);
  }
}

// *fault gets the usage text first, so a plain return false already carries it; the two narrower
// errors overwrite it. It is set even on success and means something only when false is returned.
bool read_code_groups(std::string_view text, std::string* name, std::vector<CodeGroup>* groups,
                      std::string* fault) {
  constexpr size_t kMostGroups = 1000;
  *fault = "write VAR=LOW-HIGH:LABEL[,...]";
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  *name = lower_case(text.substr(0, equals));
  std::string_view list = text.substr(equals + 1);
  groups->clear();
  for (;;) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    CodeGroup group;
    // The label is cut off at the first colon before the hyphen is sought, so it may hold hyphens
    // and colons: "18-24:non-voter" is 18 to 24 labelled "non-voter".
    const size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      group.label = std::string(item.substr(colon + 1));
      item = item.substr(0, colon);
    }
    // LOW-HIGH or LOW-: a hyphen after the first character, so that a code may be negative.
    const size_t hyphen = item.size() > 1 ? item.find('-', 1) : std::string_view::npos;
    if (hyphen == std::string_view::npos) {
      if (!read_code_text(item, &group.low)) return false;
      // A single code is a group whose two ends are equal.
      group.high = group.low;
    } else {
      if (!read_code_text(item.substr(0, hyphen), &group.low)) return false;
      const std::string_view high = item.substr(hyphen + 1);
      if (high.empty()) {
        // "65-" has nothing after its hyphen and runs up to the largest int64_t.
        group.high = INT64_MAX;
      } else if (!read_code_text(high, &group.high)) {
        return false;
      }
      if (group.high < group.low) {
        *fault = "a group is LOW-HIGH with LOW at most HIGH";
        return false;
      }
    }
    groups->push_back(std::move(group));
    // Tested after the group is added: the 1000th passes and the 1001st fails.
    if (groups->size() > kMostGroups) {
      *fault = "at most " + std::to_string(kMostGroups) + " groups";
      return false;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

// Each list becomes its own entry in code_groups, in command line order, even if two lists name
// the same variable. An unknown name throws from resolve_variable before its list is added.
void add_code_groups(const std::vector<std::string>& lists, TabulationSettings* settings) {
  for (const std::string& list : lists) {
    std::string name, fault;
    VariableGroups groups;
    if (!read_code_groups(list, &name, &groups.groups, &fault)) continue;  // read before
    groups.variable = resolve_variable(*settings, name);
    settings->code_groups.push_back(std::move(groups));
  }
}

}  // namespace keldo
