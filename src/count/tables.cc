/*
 * Turns the run's settings into what counting needs. A code field is built in two passes over one
 * lookup table: missing codes are blanked first, then the codes left are replaced by their groups.
 * The rest resolves a table's variables to columns, gives each weighting slot its factor and
 * flattens the condition tree into comparisons that must all hold.
 */
#include "tables.h"

#include <algorithm>
#include <memory>

#include "case_fields.h"
#include "fields.h"

namespace keldo {

void WideCodeSet::add(int64_t code) {
  if (code >= INT16_MIN && code <= INT16_MAX) {
    narrow.add(static_cast<int16_t>(code));
    return;
  }
  // Inserting at the lower bound keeps wide sorted; 40000 lands here, while -32768 still goes to
  // narrow.
  wide.insert(std::lower_bound(wide.begin(), wide.end(), code), code);
}

void make_code_field(int first, int last, bool lines, int variable,
                     const TabulationSettings& settings, std::vector<int16_t>* storage,
                     CodeField* field) {
  field->lines = lines;
  // A negative variable has no missing codes to drop. The set must be filled before the loop below
  // tests entries against it.
  if (variable >= 0)
    for_each_missing_code(settings, variable, lines,
                          [&](int64_t code) { field->dropped.add(code); });
  field->reader = lines ? make_line_field_reader(first, last, storage)
                        : make_field_reader(first, last, storage);
  for (int16_t& entry : *storage)
    if ((!lines && entry == -1) || (entry != kBlankEntry && field->dropped.has(entry)))
      entry = kBlankEntry;
}

// Run this after make_code_field: dropped holds ungrouped codes, so grouping first would test
// group numbers against it. The field keeps a pointer to groups, which must outlive it.
void group_code_field(const VariableGroups& groups, std::vector<int16_t>* storage,
                      CodeField* field) {
  field->groups = &groups;
  for (int16_t& entry : *storage) {
    if (entry == kBlankEntry) continue;
    const int64_t group = group_code(groups, entry);
    // Group 0 means no group, so such a code counts as blank.
    entry = group == 0 ? kBlankEntry : static_cast<int16_t>(group);
  }
}

TableVariable table_variable(const TabulationSettings& settings, int index) {
  const VariableDef& def = settings.variables[index];
  TableVariable variable;
  variable.name = def.name;
  variable.first_column = def.first_column;
  variable.last_column = def.last_column;
  variable.has_labels = def.has_labels;
  variable.index = index;
  return variable;
}

TableRequest make_table_request(const TabulationSettings& settings, int row_index,
                                std::optional<int> column_index, bool weighted) {
  TableRequest request;
  request.row = table_variable(settings, row_index);
  if (column_index) request.column = table_variable(settings, *column_index);
  const CaseFilter& filter = settings.filter;
  // Index 0 is read even without a filter, so settings.variables must not be empty.
  const VariableDef& filter_def = settings.variables[filter.active ? filter.variable : 0];
  request.filter_first_column = filter_def.first_column;
  request.filter_last_column = filter_def.last_column;
  const VariableDef& weight_def = settings.variables[weighted ? settings.weights.variable : 0];
  request.weight_first_column = weight_def.first_column;
  request.weight_last_column = weight_def.last_column;
  request.weighted = weighted;
  return request;
}

void slot_weights(const TabulationSettings& settings, bool weighted,
                  double weights[kWeightSlots]) {
  for (int slot = 0; slot < kWeightSlots; ++slot)
    weights[slot] =
        weighted && slot < kWeightCodes ? case_weight(settings, static_cast<int16_t>(slot)) : 1.0;
}

double weighted_count(const int64_t cases[kWeightSlots], const double weights[kWeightSlots]) {
  double sum = 0.0;
  // Floating-point rounding depends on the order of addition, so a fixed order keeps totals
  // repeatable. Three cases at 0.5 and two at 1.0 give 3.5.
  for (int slot = 0; slot < kWeightSlots; ++slot)
    sum += static_cast<double>(cases[slot]) * weights[slot];
  return sum;
}


std::vector<CaseCondition> required_case_conditions(const Condition& condition) {
  std::vector<CaseCondition> out;
  // For "a = 1 and (b = 2 or c = 3)" only a = 1 is returned.
  for (const int at : required_comparisons(condition)) {
    const ConditionNode& node = condition.nodes[static_cast<size_t>(at)];
    out.push_back({node.variable, node.op, node.value, node.wide_value});
  }
  return out;
}

}  // namespace keldo
