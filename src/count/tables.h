// The tables a run asks for (TableRequest, CaseCondition), and the classic tables: the exact
// counts of the classic codes by cell and weighting code (CaseTally, cut down from a run's
// counts by classic_tally) turned into a table value (OneWayTable, TwoWayTable) that holds
// everything a classic report needs: the weighted counts, the totals, the codes shown and their
// labels. Tables never print; the renderers (report_*.h) never count.
#ifndef KELDO_TABLES_H_
#define KELDO_TABLES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan.h"
#include "settings.h"
#include "source.h"
#include "weight_field.h"

namespace keldo {

constexpr int kOneWayCodes = 100;               // one-way rows: codes 0..99
constexpr int kTwoWayCodes = 20;                // two-way rows and columns: codes 0..19
constexpr int kWeightSlots = kWeightCodes + 1;  // weighting codes 0..9, then all others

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

// Cases counted by cell and weighting slot. A one-way table uses cells 0..99 (the code); a
// two-way table cells row * 20 + column.
struct CaseTally {
  int64_t cases[kTwoWayCodes * kTwoWayCodes][kWeightSlots] = {};
  int64_t out_of_range = 0;  // cases that passed every test but have no row or cell
};

// The exact sums of a table weighted by a weight field, by cell as CaseTally's cases are.
struct ExactCells {
  WeightSum sums[kTwoWayCodes * kTwoWayCodes] = {};
  int places = 0;  // the sums are in units of 10^-places
};

// A case condition of the command line: it holds when the variable's code is neither blank nor
// a declared missing value of that variable, and the comparison holds.
struct CaseCondition {
  int variable = 0;  // index in the VariableTable
  ComparisonOp op = ComparisonOp::kNone;
  int16_t value = 0;       // as the classic tables compare it
  int64_t wide_value = 0;  // as the tables of every code compare it
};

// The effective weight of each weighting slot: the weight rule for codes 0..9 and 1.0 for the
// rest in a weighted run; 1.0 everywhere otherwise.
void slot_weights(const TabulationSettings& settings, bool weighted, double weights[kWeightSlots]);

// The weighted value of counts by slot: sum of cases x weight, slots in increasing order.
double weighted_count(const int64_t cases[kWeightSlots], const double weights[kWeightSlots]);

// A code shown in a one-way table.
struct OneWayRow {
  int code = 0;
  double count = 0.0;       // weighted
  double percentage = 0.0;  // of the total
  std::optional<std::string> label;  // as read, when the variable has labels and this code one
  std::optional<WeightSum> exact;    // weight field: the exact count, printed instead of count
};

struct OneWayTable {
  TableVariable variable;
  bool weighted = false;
  CaseTally tally;           // the exact counts, by code and weighting slot
  double total = 0.0;        // weighted, of every counted case
  std::vector<OneWayRow> rows;  // the codes whose count is not 0, in increasing order
  std::optional<WeightSum> exact_total;  // weight field: the exact total
  int places = 0;                        // of the exact numbers
};

// A two-way table: cells by row code and column code. Totals add the cells' whole parts only.
struct TwoWayTable {
  TableVariable row, column;
  bool weighted = false;
  CaseTally tally;  // the exact counts, by cell and weighting slot
  double cells[kTwoWayCodes][kTwoWayCodes] = {};     // weighted
  // Sums of the truncated cells. A weight field's totals are exact; cells of weights so large
  // that a total would leave the 128-bit range hold it at that range's end.
  WeightSum row_totals[kTwoWayCodes] = {};
  WeightSum column_totals[kTwoWayCodes] = {};
  WeightSum grand_total = 0;
  // Cell as a share of its column's total, in single precision as the report prints it; 0 in
  // a column whose total is 0.
  float column_percentages[kTwoWayCodes][kTwoWayCodes] = {};
  std::vector<int> rows, columns;  // the codes shown: total not 0, in increasing order
  std::optional<std::string> row_labels[kTwoWayCodes];  // as read, for labelled variables
  std::optional<std::string> column_labels[kTwoWayCodes];
  std::optional<ExactCells> exact;  // weight field: the exact cells, printed instead of cells
};

// The table values of counted cases; weighted by a weight field when `exact` is given (the
// weighted counts are then its sums).
OneWayTable one_way_table(const TableRequest& request, const TabulationSettings& settings,
                          const CaseTally& tally, const ExactCells* exact = nullptr);
TwoWayTable two_way_table(const TableRequest& request, const TabulationSettings& settings,
                          const CaseTally& tally, const ExactCells* exact = nullptr);

}  // namespace keldo

#endif  // KELDO_TABLES_H_
