// The classic tables: the exact counts of a run's classic codes by cell and weighting slot
// (CaseTally, cut down from the run's counts by classic_tally) turned into a table value
// (OneWayTable, TwoWayTable) that holds everything a classic report needs: the weighted counts,
// the totals, the shares, the codes shown and their labels.
#ifndef KELDO_CLASSIC_MODEL_H_
#define KELDO_CLASSIC_MODEL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "count.h"
#include "settings.h"
#include "tables.h"
#include "weight_field.h"

namespace keldo {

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

// The classic tally of a table of every code: its cases of codes 0..99 (one-way) or of cells
// of codes 0..19 (two-way), by slot, and those counted outside them; weighted by a weight
// field, *sums gets the cells' exact sums in units of 10^-places.
void classic_tally(const TableCounts& counts, bool two_way, int places, CaseTally* tally,
                   ExactCells* sums = nullptr);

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

#endif  // KELDO_CLASSIC_MODEL_H_
