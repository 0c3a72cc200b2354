/*
 * Turns counted cases into the values that the classic reports print. classic_tally cuts a run's
 * counts down to a fixed array of codes and weighting slots, and one_way_table or two_way_table
 * then works out counts, totals, shares and labels from that tally. When exact sums are passed,
 * the counts come from them and not from the slot weights. Two-way totals are whole numbers held
 * within the 128-bit range, while the one-way total keeps its fraction.
 */
#include "classic_model.h"

namespace keldo {

namespace {

std::optional<std::string> label_of(const TabulationSettings& settings,
                                    const TableVariable& variable, int code) {
  if (!variable.has_labels) return std::nullopt;
  const std::string* label = find_label(settings, variable.index, code);
  return label ? std::optional<std::string>(*label) : std::nullopt;
}

}  // namespace

void classic_tally(const TableCounts& counts, bool two_way, int places, CaseTally* tally,
                   ExactCells* sums) {
  *tally = CaseTally();
  if (sums != nullptr) {
    *sums = ExactCells();
    sums->places = places;
  }
  const int codes = two_way ? kTwoWayCodes : kOneWayCodes;
  tally->out_of_range = counts.outside;
  for (const CellTally& cell : counts.cells) {
    const bool inside = cell.row >= 0 && cell.row < codes &&
                        (!two_way || (cell.column >= 0 && cell.column < codes));
    if (!inside) {
      // A code of 100 that has a cell of its own in the counts joins the outside cases here, on
      // top of those already set aside in counts.outside.
      tally->out_of_range += cell.cases;
      continue;
    }
    // Row 2, column 3 of a two-way table is cell 43. The range check has to come first, as it
    // keeps this index inside the arrays.
    const int at = static_cast<int>(two_way ? cell.row * kTwoWayCodes + cell.column : cell.row);
    tally->cases[at][cell.slot] += cell.cases;
    // The addition is done unsigned, where overflow wraps instead of being undefined.
    if (sums != nullptr)
      sums->sums[at] = static_cast<WeightSum>(static_cast<WeightUnits>(sums->sums[at]) +
                                              static_cast<WeightUnits>(cell.weight));
  }
}

OneWayTable one_way_table(const TableRequest& request, const TabulationSettings& settings,
                          const CaseTally& tally, const ExactCells* exact) {
  OneWayTable table;
  table.variable = request.row;
  table.weighted = request.weighted || exact != nullptr;
  table.tally = tally;
  double weights[kWeightSlots];
  slot_weights(settings, request.weighted, weights);
  double counts[kOneWayCodes];
  int64_t slot_totals[kWeightSlots] = {};
  for (int code = 0; code < kOneWayCodes; ++code) {
    counts[code] = exact ? decimal_to_double(exact->sums[code], exact->places)
                         : weighted_count(tally.cases[code], weights);
    // Cases are added as integers before any weight is applied: ten codes with one case of weight
    // 0.1 make 10 * 0.1 = 1.0, where adding ten rows of 0.1 gives 0.9999999999999999.
    for (int slot = 0; slot < kWeightSlots; ++slot) slot_totals[slot] += tally.cases[code][slot];
  }
  // The total is the weighted sum of all the cases of each slot, not the sum of the rows.
  table.total = weighted_count(slot_totals, weights);
  if (exact) {
    WeightUnits total = 0;
    for (int code = 0; code < kOneWayCodes; ++code)
      total += static_cast<WeightUnits>(exact->sums[code]);
    table.exact_total = static_cast<WeightSum>(total);
    table.places = exact->places;
    table.total = decimal_to_double(*table.exact_total, table.places);
  }
  for (int code = 0; code < kOneWayCodes; ++code) {
    // As with the weights section, a code whose weighted count is 0 is not shown.
    if (exact ? exact->sums[code] == 0 : counts[code] == 0) continue;
    // A table whose counts are all 0 never reaches this division, so its total of 0 is not divided
    // by.
    table.rows.push_back({code, counts[code], counts[code] / table.total * 100.0,
                          label_of(settings, request.row, code),
                          exact ? std::optional<WeightSum>(exact->sums[code]) : std::nullopt});
  }
  return table;
}

namespace {

constexpr WeightSum kLargestSum = static_cast<WeightSum>(~WeightUnits{0} >> 1);

// A weighted cell truncated toward zero; beyond the 128-bit range, held at its end (NaN, from an
// infinite weight, is 0).
WeightSum whole_part(double cell) {
  // 2^127 is one more than the largest sum, and a double holds it exactly. Casting a value outside
  // the range is undefined, so both ends are tested before the cast. 2.9 becomes 2 and -2.9
  // becomes -2.
  constexpr double kLimit = 0x1p127;
  if (!(cell == cell)) return 0;
  if (cell >= kLimit) return kLargestSum;
  if (cell <= -kLimit) return -kLargestSum - 1;
  return static_cast<WeightSum>(cell);
}

// a + b, held at the end of the 128-bit range.
WeightSum held_sum(WeightSum a, WeightSum b) {
  WeightSum sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow needs two addends of the same sign, so the sign of b tells which end was passed.
  return b > 0 ? kLargestSum : -kLargestSum - 1;
}

}  // namespace

TwoWayTable two_way_table(const TableRequest& request, const TabulationSettings& settings,
                          const CaseTally& tally, const ExactCells* exact) {
  TwoWayTable table;
  table.row = request.row;
  // The optional is read unchecked, so the request must have a column.
  table.column = *request.column;
  table.weighted = request.weighted || exact != nullptr;
  table.tally = tally;
  if (exact) table.exact = *exact;
  double weights[kWeightSlots];
  slot_weights(settings, request.weighted, weights);
  for (int i = 0; i < kTwoWayCodes; ++i)
    for (int j = 0; j < kTwoWayCodes; ++j) {
      const int cell = i * kTwoWayCodes + j;
      table.cells[i][j] = exact ? decimal_to_double(exact->sums[cell], exact->places)
                                : weighted_count(tally.cases[cell], weights);
      // The fraction of each weighted cell is dropped before it is added.
      const WeightSum truncated = exact ? truncated_units(exact->sums[cell], exact->places)
                                        : whole_part(table.cells[i][j]);
      table.row_totals[i] = held_sum(table.row_totals[i], truncated);
      table.column_totals[j] = held_sum(table.column_totals[j], truncated);
    }
  for (int j = 0; j < kTwoWayCodes; ++j) {
    if (table.column_totals[j] == 0) continue;
    table.columns.push_back(j);
    table.grand_total = held_sum(table.grand_total, table.column_totals[j]);
    // The cell keeps its fraction but the total does not, so a share can pass 100: a lone cell of
    // 2.5 has a column total of 2 and a share of 125.
    for (int i = 0; i < kTwoWayCodes; ++i)
      table.column_percentages[i][j] = static_cast<float>(
          table.cells[i][j] / static_cast<double>(table.column_totals[j]) * 100.0);
  }
  for (int i = 0; i < kTwoWayCodes; ++i)
    if (table.row_totals[i] != 0) table.rows.push_back(i);
  for (int code = 0; code < kTwoWayCodes; ++code) {
    table.row_labels[code] = label_of(settings, table.row, code);
    table.column_labels[code] = label_of(settings, table.column, code);
  }
  return table;
}

}  // namespace keldo
