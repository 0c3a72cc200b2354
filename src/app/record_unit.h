// The unit of a run over a file of several record types: the type whose records are counted
// (--unit, or the lowest type), the settings of the composite records the scan makes of them
// (hierarchy.h), and the check that the run reads no variable of a type below the unit.
#ifndef KELDO_RECORD_UNIT_H_
#define KELDO_RECORD_UNIT_H_

#include <optional>
#include <string>

#include "hierarchy.h"
#include "run_plan.h"
#include "settings.h"

namespace keldo {

// For settings of several record types: the scan counting the records of `unit` (a type's code;
// none: the lowest type) into *scan, every variable's columns moved to where its field stands in
// the composite record (a variable of several types is read from the lowest of them at or above
// the unit). Leaves a rectangular file's settings alone. False, with the reason in *fault, for
// a unit that is no type, or one given for a rectangular file.
bool choose_unit(const std::optional<std::string>& unit, TabulationSettings* settings,
                 std::optional<HierarchyScan>* scan, std::string* fault);

// Throws below_the_unit when a table, a condition or the weight field of `run` reads a variable
// of no type at or above the unit.
void check_unit_variables(const HierarchyScan& scan, const TabulationSettings& settings,
                          const RunPlan& run, const std::optional<std::string>& weight_field);

}  // namespace keldo

#endif  // KELDO_RECORD_UNIT_H_
