/*
 * Settles which record type a run counts and fits the variables to it. choose_unit picks the type,
 * has make_hierarchy_scan lay out the composite record and then shifts the columns of variables
 * taken from a type above the unit; check_unit_variables refuses a plan that reads a variable
 * found in no type of that record. Both rest on settings' variable_types, a bit mask per variable
 * in which bit t stands for type t, a smaller t being a higher level.
 */
#include "record_unit.h"

#include "fatal.h"
#include "text.h"

namespace keldo {

namespace {

// The types at or above `unit`.
uint32_t types_up_to(int unit) {
  // Unit 2 gives binary 111. Shifting a 32-bit value by 32 is undefined, so unit 31 takes all ones
  // instead.
  return unit + 1 >= 32 ? ~uint32_t{0} : (uint32_t{1} << (unit + 1)) - 1;
}

}  // namespace

bool choose_unit(const std::optional<std::string>& unit, TabulationSettings* settings,
                 std::optional<HierarchyScan>* scan, std::string* fault) {
  const std::vector<RecordType>& types = settings->record_types.types;
  scan->reset();
  if (types.empty()) {
    if (!unit) return true;
    *fault = "--unit needs a dictionary of several record types";
    return false;
  }
  int chosen = static_cast<int>(types.size()) - 1;
  if (unit) {
    chosen = -1;
    for (size_t t = 0; t < types.size() && chosen < 0; ++t)
      if (types[t].code == *unit) chosen = static_cast<int>(t);
    // Runs only when no code matched exactly, so two codes that differ in letter case alone can
    // still be told apart.
    for (size_t t = 0; t < types.size() && chosen < 0; ++t)
      if (lower_case(types[t].code) == lower_case(*unit)) chosen = static_cast<int>(t);
    if (chosen < 0) {
      std::string known;
      for (const RecordType& type : types)
        known.append(known.empty() ? "" : ", ").append(type.code);
      *fault = "--unit=" + *unit + ": no such record type (the types are " + known + ")";
      return false;
    }
  }
  HierarchyScan made = make_hierarchy_scan(settings->record_types, chosen);
  if (made.width > kMaxColumn) {
    *fault = "--unit=" + types[static_cast<size_t>(chosen)].code + ": its records with those " +
             "above them are " + std::to_string(made.width) + " columns, more than " +
             std::to_string(kMaxColumn);
    return false;
  }
  // Columns move only once the refusals above are past. A second call on the same settings would
  // add the offsets again.
  for (size_t v = 0; v < settings->variables.size(); ++v) {
    const uint32_t mask = settings->variable_types[v] & types_up_to(chosen);
    // A field of the unit's own record keeps its columns. A variable of no type in the composite
    // is left too, for check_unit_variables to refuse if it is read.
    if (mask == 0 || (mask >> chosen & 1) != 0) continue;
    // With chosen 2 and mask binary 011, t stops at 1, the nearest type above. The mask is not
    // zero here, so the search ends before t falls below 0.
    int t = chosen - 1;
    while ((mask >> t & 1) == 0) --t;
    const int offset = made.offsets[static_cast<size_t>(t)];
    settings->variables[v].first_column += offset;
    settings->variables[v].last_column += offset;
  }
  *scan = std::move(made);
  return true;
}

void check_unit_variables(const HierarchyScan& scan, const TabulationSettings& settings,
                          const RunPlan& run, const std::optional<std::string>& weight_field) {
  const std::string& unit = scan.types.types[static_cast<size_t>(scan.unit)].code;
  const auto check = [&](int variable) {
    if (variable < 0) return;
    if ((settings.variable_types[static_cast<size_t>(variable)] & types_up_to(scan.unit)) == 0)
      throw below_the_unit("variable " + settings.variables[static_cast<size_t>(variable)].name,
                           unit);
  };
  for (size_t i = 0; i < run.rows.size(); ++i) {
    check(run.rows[i]);
    if (run.columns[i]) check(*run.columns[i]);
  }
  for (const std::vector<int>& layers : run.layers)
    for (const int layer : layers) check(layer);
  for (const ConditionNode& node : run.count.condition.nodes)
    if (node.is_test()) check(node.variable);
  // The weights are looked up by name again because a WeightField keeps columns, not the
  // variable's index.
  if (weight_field) check(find_last_variable(settings, lower_case(*weight_field)));
  for (const WeightField& replicate : run.count.replicate_weights)
    check(find_last_variable(settings, replicate.name));
}

}  // namespace keldo
