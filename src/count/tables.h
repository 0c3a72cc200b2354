// The tables a run asks for: each table's variables (TableRequest) and the run's conditions
// (CaseCondition), the codes the classic tables show, and the weights of the weighting slots.
#ifndef KELDO_TABLES_H_
#define KELDO_TABLES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "condition.h"
#include "scan.h"
#include "settings.h"
#include "source.h"
#include "weight_field.h"

namespace keldo {

constexpr int kOneWayCodes = 100;               // one-way rows: codes 0..99
constexpr int kTwoWayCodes = 20;                // two-way rows and columns: codes 0..19
constexpr int kWeightSlots = kWeightCodes + 1;  // weighting codes 0..9, then all others
constexpr int kMostLayers = 4;                  // layer variables of a table, after its column

// A variable of a table, as the driver resolved it.
struct TableVariable {
  std::string name;      // lower case, as defined
  int first_column = 0;  // 0-based
  int last_column = 0;   // 0-based, inclusive
  bool has_labels = false;
  int index = 0;  // position in the VariableTable
};

// The table variable of variable `index` of the settings.
TableVariable table_variable(const TabulationSettings& settings, int index);

// What the driver asks a tabulator for.
struct TableRequest {
  TableVariable row;                    // the row, or only, variable
  std::optional<TableVariable> column;  // two-way tables only
  // A layered table's layer variables (a two-way table of each combination of their codes),
  // at most kMostLayers; none otherwise.
  std::vector<TableVariable> layers;
  int filter_first_column = 0;          // the case filter's variable, when the filter is active
  int filter_last_column = 0;
  int weight_first_column = 0;  // the weighting variable, in a weighted run
  int weight_last_column = 0;
  bool weighted = false;
};

// The request for a table of variable `row_index` (by `column_index` for a two-way table). The
// filter's and the weighting variable's columns are those of variable 0 when no filter is
// active or the run is not weighted; otherwise their variables must be defined.
TableRequest make_table_request(const TabulationSettings& settings, int row_index,
                                std::optional<int> column_index, bool weighted);

// A comparison of the command line's conditions: it holds when the variable's code is neither
// blank nor a declared missing value of that variable, and the comparison holds.
struct CaseCondition {
  int variable = 0;  // index in the VariableTable
  ComparisonOp op = ComparisonOp::kNone;
  int16_t value = 0;       // as the classic tables compare it
  int64_t wide_value = 0;  // as the tables of every code compare it
};

// The comparisons that must hold for `condition` (its variables resolved) to hold: those it
// joins by and at its top, in the order of the text.
std::vector<CaseCondition> required_case_conditions(const Condition& condition);

// The effective weight of each weighting slot: the weight rule for codes 0..9 and 1.0 for the
// rest in a weighted run; 1.0 everywhere otherwise.
void slot_weights(const TabulationSettings& settings, bool weighted, double weights[kWeightSlots]);

// The weighted value of counts by slot: sum of cases x weight, slots in increasing order.
double weighted_count(const int64_t cases[kWeightSlots], const double weights[kWeightSlots]);

}  // namespace keldo

#endif  // KELDO_TABLES_H_
