/*
 * Checks how tallied cells become a dense row-by-column grid: codes in increasing order, layers
 * and weighting slots added together unless one layer is asked for, and zeros where no cell was
 * tallied. The expected sums can be worked by hand from the small tallies.
 */
#include "replicate_grid.h"

#include <gtest/gtest.h>

#include <vector>

#include "count.h"

namespace keldo {
namespace {

// Two replicates; cells of two layers, one cell tallied in two weighting slots.
TableCounts layered_counts() {
  TableCounts counts;
  //                 row column slot layer cases weight
  counts.cells = {{1, 20, 0, 0, 2, 100},
                  {3, 10, 0, 0, 1, 50},
                  {3, 10, 1, 0, 1, 7},
                  {1, 10, 0, 1, 4, 40}};
  // Two sums to a cell, in the order of the cells: 110 and 90 belong to (1,20), 8 and 6 to slot 1
  // of (3,10).
  counts.replicate_sums = {110, 90, 55, 45, 8, 6, 44, 36};
  return counts;
}

TEST(ReplicateGrid, TheCodesWithCasesByRowAndColumnWithEachCellsSums) {
  const ReplicateTableGrid all = replicate_grid(layered_counts(), true, 2, /*places=*/1);
  EXPECT_EQ(all.row_codes, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(all.column_codes, (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(all.cases, 8);
  const ReplicateGrid& g = all.grid;
  ASSERT_EQ(g.rows, 2);
  ASSERT_EQ(g.columns, 2);
  EXPECT_EQ(g.places, 1);
  // (1,10) from layer 1, (1,20), (3,10) of both slots, (3,20) empty.
  EXPECT_EQ(g.full, (std::vector<WeightSum>{40, 100, 57, 0}));
  // Laid out like `full`, two values to a cell: (3,10) holds 55 + 8 = 63, then 45 + 6 = 51.
  EXPECT_EQ(g.replicate, (std::vector<WeightSum>{44, 36, 110, 90, 63, 51, 0, 0}));

  const ReplicateTableGrid first = replicate_grid(layered_counts(), true, 2, 1, /*layer=*/0);
  EXPECT_EQ(first.row_codes, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(first.column_codes, (std::vector<int64_t>{10, 20}));
  // The 40 of (1,10) lies in layer 1, so that cell is 0 here.
  EXPECT_EQ(first.grid.full, (std::vector<WeightSum>{0, 100, 57, 0}));
  EXPECT_EQ(first.cases, 4);
}

TEST(ReplicateGrid, AOneWayTableHasOneColumn) {
  TableCounts counts;
  counts.cells = {{2, 0, 0, 0, 3, 30}, {5, 0, 0, 0, 1, -4}};
  counts.replicate_sums = {31, 29, 28, -5, -3, -4};
  const ReplicateTableGrid one = replicate_grid(counts, false, 3, 0);
  EXPECT_FALSE(one.grid.two_way);
  EXPECT_EQ(one.row_codes, (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(one.grid.columns, 1);
  EXPECT_EQ(one.grid.full, (std::vector<WeightSum>{30, -4}));
  // The cells are in row order with one slot each, so their sums come through unchanged, negative
  // ones included.
  EXPECT_EQ(one.grid.replicate, counts.replicate_sums);
}

}  // namespace
}  // namespace keldo
