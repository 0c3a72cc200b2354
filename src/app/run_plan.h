// The plan of a run: the tables, the conditions of -i and the weighting that a command line (or
// a partial's replay of the command line it was made by) asks for, resolved against the settings.
// A run and a merge's replay of a partial make it the same way.
#ifndef KELDO_RUN_PLAN_H_
#define KELDO_RUN_PLAN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "condition.h"
#include "count.h"
#include "settings.h"
#include "tables.h"
#include "weight_field.h"

namespace keldo {

struct RunPlan {
  std::vector<int> rows;                    // each table's row (or only) variable
  std::vector<std::optional<int>> columns;  // and its column variable, for a two-way table
  std::vector<std::vector<int>> layers;     // and its layer variables, for a layered table
  bool weighted = false;                    // by the weights section
  // What the run counts: its conditions and weight field, and its tables once its weighting is
  // known (set_weighting).
  CountPlan count;
};

// The conditions of -i, each read by parse_condition, joined by and into *condition (its
// variables are resolved once the settings are read). Returns the first text that is no
// condition, with what is wrong in *error, or nullptr.
const std::string* read_conditions(const std::vector<std::string>& texts, Condition* condition,
                                   ConditionSyntaxError* error);

// Whether `text` is a list of missing values of --missing: VAR=CODE[,CODE|LOW-HIGH]..., a range
// of at most kMaxRangeCodes codes from LOW up to HIGH; its variable's name (lower case) in *name
// and its codes in *codes. Otherwise false, with what is wrong in *fault.
bool read_missing_values(std::string_view text, std::string* name, std::vector<int64_t>* codes,
                         std::string* fault);

// Whether `text` is the code groups of --group: VAR=GROUP[,GROUP]..., each GROUP CODE, LOW-HIGH
// or LOW- (LOW and up), then optionally :LABEL (a label without commas); its variable's name
// (lower case) in *name and its groups in *groups. Otherwise false, with what is wrong in *fault.
bool read_code_groups(std::string_view text, std::string* name, std::vector<CodeGroup>* groups,
                      std::string* fault);

// Gives each variable of --group (as read_code_groups reads them) its groups: the variable its
// name means on the command line.
void add_code_groups(const std::vector<std::string>& lists, TabulationSettings* settings);

// Adds each list of --missing (as read_missing_values reads them) to the declared missing values
// of its variable: the variable its name means on the command line.
void add_missing_values(const std::vector<std::string>& lists, TabulationSettings* settings);

// Resolves the tables, the if line's variable, the condition (from read_conditions) and the
// weight field of --weight-field (a variable's name as written) with --weight-decimals, in that
// order: the first that names no variable throws.
RunPlan resolve_run(const TabulationSettings& settings, const std::vector<TableSpec>& tables,
                    const Condition& parsed_condition,
                    const std::optional<std::string>& weight_field,
                    std::optional<int> weight_decimals);

// Resolves the items of --replicate-weights into plan->count.replicate_weights, in the order
// the items name them, each field read as --weight-field's is (with --weight-decimals, or else
// its dictionary's implied decimals): a name; NAME1-NAME9, the names of the prefix NAME with
// each number from 1 to 9 (written with as many digits as both ends have when they have the
// same, as in rep01-rep80); or NAME*, each variable whose name begins with NAME, in the order of
// the settings. Throws on a name that names no variable (a prefix that begins none), a field
// named twice, a single field, or a field too wide for a weight.
void resolve_replicate_weights(const TabulationSettings& settings,
                               const std::vector<std::string>& items,
                               std::optional<int> weight_decimals, RunPlan* plan);

// The run's tables, once it is known whether the weights section weights them.
void set_weighting(const TabulationSettings& settings, bool weighted, RunPlan* plan);

// The variables a command line names: the last variable of each name (in any letter case).
void resolve_variables(const TabulationSettings& settings, std::string_view row_name,
                       std::optional<std::string_view> column_name, int* row_index,
                       std::optional<int>* column_index);

}  // namespace keldo

#endif  // KELDO_RUN_PLAN_H_
