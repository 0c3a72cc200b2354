// The grid of a table's replicate sums, as the estimates of replicate_estimates.h take it, made
// from the table's counts: its rows and columns are the codes that hold cases, in increasing
// order, and each cell's sums add up its tallies of every weighting slot.
#ifndef KELDO_REPLICATE_GRID_H_
#define KELDO_REPLICATE_GRID_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "count.h"
#include "replicate_estimates.h"

namespace keldo {

struct ReplicateTableGrid {
  ReplicateGrid grid;
  std::vector<int64_t> row_codes;     // grid row i is code row_codes[i]
  std::vector<int64_t> column_codes;  // two-way; {0} for a one-way table
  int64_t cases = 0;                  // the cases of the grid's cells
};

// The grid of `counts` (whose cells sum `replicates` replicate weights, in units of
// 10^-places): a one-way table's codes, or a two-way table's rows by columns; of the cells of
// layer `layer` only when given, else of every cell (a layered table's table over all layers).
ReplicateTableGrid replicate_grid(const TableCounts& counts, bool two_way, int replicates,
                                  int places, std::optional<int32_t> layer = std::nullopt);

}  // namespace keldo

#endif  // KELDO_REPLICATE_GRID_H_
