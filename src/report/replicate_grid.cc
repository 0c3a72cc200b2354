/*
 * Gathers a table's tallies into the dense grid that table_estimates reads. A first pass over the
 * cells collects the row and column codes in use, which fix the grid's size; a second finds each
 * cell's place by binary search in those sorted codes and adds its sums there. Both passes must
 * select the same cells, so they share in_grid.
 */
#include "replicate_grid.h"

#include <algorithm>

namespace keldo {

namespace {

std::vector<int64_t> sorted_unique(std::vector<int64_t> codes) {
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

// Gives the right index only for a code that is in the sorted list, which the first pass ensures.
size_t index_of(const std::vector<int64_t>& codes, int64_t code) {
  return static_cast<size_t>(std::lower_bound(codes.begin(), codes.end(), code) - codes.begin());
}

}  // namespace

ReplicateTableGrid replicate_grid(const TableCounts& counts, bool two_way, int replicates,
                                  int places, std::optional<int32_t> layer) {
  const auto in_grid = [&](const CellTally& cell) { return !layer || cell.layer == *layer; };
  std::vector<int64_t> rows, columns;
  for (const CellTally& cell : counts.cells)
    if (in_grid(cell)) {
      rows.push_back(cell.row);
      columns.push_back(two_way ? cell.column : 0);
    }
  ReplicateTableGrid out;
  out.row_codes = sorted_unique(std::move(rows));
  out.column_codes = two_way ? sorted_unique(std::move(columns)) : std::vector<int64_t>{0};
  ReplicateGrid& grid = out.grid;
  grid.two_way = two_way;
  grid.rows = static_cast<int>(out.row_codes.size());
  grid.columns = static_cast<int>(out.column_codes.size());
  grid.replicates = replicates;
  grid.places = places;
  const size_t R = static_cast<size_t>(replicates);
  const size_t cells = static_cast<size_t>(grid.rows) * grid.columns;
  // Added modulo 2^128, as the count's own sums are: exact whenever the sum is.
  std::vector<WeightUnits> full(cells, 0), replicate(cells * R, 0);
  // k also locates the cell's replicate sums, at k * R, so it has to count skipped cells too.
  // Tallies with the same codes, as from several layers, add up in one grid cell.
  for (size_t k = 0; k < counts.cells.size(); ++k) {
    const CellTally& cell = counts.cells[k];
    if (!in_grid(cell)) continue;
    const size_t c = index_of(out.row_codes, cell.row) * grid.columns +
                     (two_way ? index_of(out.column_codes, cell.column) : 0);
    out.cases += cell.cases;
    full[c] += static_cast<WeightUnits>(cell.weight);
    for (size_t r = 0; r < R; ++r)
      replicate[c * R + r] += static_cast<WeightUnits>(counts.replicate_sums[k * R + r]);
  }
  grid.full.assign(full.begin(), full.end());
  grid.replicate.assign(replicate.begin(), replicate.end());
  return out;
}

}  // namespace keldo
