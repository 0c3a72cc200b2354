/*
 * Turns a table's cell sums into estimates with errors. The cells are added up three ways, over
 * the table, by row and by column, and each sum is then estimated by itself and as a share of the
 * totals it belongs to. The replicate sums lie in one flat array in cell order, so cell i's begin
 * at i times the number of replicates. The results stay sorted by code, which the two lookups at
 * the end rely on for their binary searches.
 */
#include "replicate_report.h"

#include "replicate_grid.h"

#include <algorithm>
#include <span>
#include <tuple>

namespace keldo {

namespace {

// Sums of the full sample and of each replicate, added modulo 2^128 as the counts' own are.
struct Sums {
  WeightUnits full = 0;
  std::vector<WeightUnits> replicates;
  explicit Sums(size_t count = 0) : replicates(count, 0) {}
  // `replicate_sums` must point to at least as many values as there are replicates; the length is
  // not checked.
  void add(WeightSum sum, const WeightSum* replicate_sums) {
    full += static_cast<WeightUnits>(sum);
    for (size_t r = 0; r < replicates.size(); ++r)
      replicates[r] += static_cast<WeightUnits>(replicate_sums[r]);
  }
};

// The sums of `sums` as WeightSum, for the estimates (the same bits).
struct Exact {
  WeightSum full = 0;
  std::vector<WeightSum> replicates;
  explicit Exact(const Sums& sums) : full(static_cast<WeightSum>(sums.full)) {
    for (const WeightUnits r : sums.replicates) replicates.push_back(static_cast<WeightSum>(r));
  }
  // A view into this object, valid only while it lives and its vector is unchanged.
  std::span<const WeightSum> span() const { return replicates; }
};

// The margins of the cells by code: (code, sums) in increasing code order.
std::vector<std::pair<int64_t, Sums>> margins(const TableCounts& counts, bool by_row,
                                              size_t replicates) {
  // One entry for each cell at first, with repeated codes; they are merged after the sort.
  std::vector<std::pair<int64_t, Sums>> out;
  for (size_t i = 0; i < counts.cells.size(); ++i) {
    const int64_t code = by_row ? counts.cells[i].row : counts.cells[i].column;
    out.emplace_back(code, Sums(replicates));
    out.back().second.add(counts.cells[i].weight, &counts.replicate_sums[i * replicates]);
  }
  // Cells come by row, then column, so column codes repeat out of order: 20, 10, 10 must become
  // 10, 10, 20 before neighbours can be merged.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<int64_t, Sums>> merged;
  for (auto& [code, sums] : out) {
    if (!merged.empty() && merged.back().first == code) {
      merged.back().second.full += sums.full;
      for (size_t r = 0; r < replicates; ++r)
        merged.back().second.replicates[r] += sums.replicates[r];
    } else {
      // The sums are moved out, so `out` must not be read after this loop.
      merged.emplace_back(code, std::move(sums));
    }
  }
  return merged;
}

}  // namespace

TableErrors table_errors(const TableCounts& counts, bool two_way, const ReplicateSpread& spread,
                         int places) {
  // `counts.replicate_sums` must hold this many values for each cell, or the indexing below runs
  // out of step.
  const size_t replicates = static_cast<size_t>(spread.replicates);
  TableErrors errors;
  Sums all(replicates);
  for (size_t i = 0; i < counts.cells.size(); ++i)
    all.add(counts.cells[i].weight, &counts.replicate_sums[i * replicates]);
  // The denominator of every table share below, kept for the whole function because the spans
  // refer to it.
  const Exact total(all);
  errors.total = total_estimate(total.full, total.span(), places, spread);
  const auto rows = margins(counts, true, replicates);
  std::vector<Exact> row_sums, column_sums;
  for (const auto& [code, sums] : rows) {
    const Exact exact(sums);
    errors.rows.push_back({code, total_estimate(exact.full, exact.span(), places, spread),
                           share_estimate(exact.full, exact.span(), total.full, total.span(),
                                          spread)});
    // Pushed in step with errors.rows, so that a position found there also finds the row's exact
    // sums here.
    row_sums.push_back(exact);
  }
  // A one-way table keeps its columns, cells and tests as constructed; its errors are all in the
  // rows.
  if (!two_way) return errors;
  const auto columns = margins(counts, false, replicates);
  for (const auto& [code, sums] : columns) {
    const Exact exact(sums);
    errors.columns.push_back({code, total_estimate(exact.full, exact.span(), places, spread),
                              share_estimate(exact.full, exact.span(), total.full,
                                             total.span(), spread)});
    column_sums.push_back(exact);
  }
  // Gives a position without checking for a match. That holds here because the margins were built
  // from these same cells, so each cell's codes are present.
  const auto index_of = [](const std::vector<CodeErrors>& of, int64_t code) {
    return static_cast<size_t>(std::lower_bound(of.begin(), of.end(), code,
                                                [](const CodeErrors& e, int64_t c) {
                                                  return e.code < c;
                                                }) -
                               of.begin());
  };
  // The order of the cells is kept, and cell_errors depends on it being by row, then column.
  for (size_t i = 0; i < counts.cells.size(); ++i) {
    const CellTally& cell = counts.cells[i];
    const std::span<const WeightSum> reps(&counts.replicate_sums[i * replicates], replicates);
    const Exact& row = row_sums[index_of(errors.rows, cell.row)];
    const Exact& column = column_sums[index_of(errors.columns, cell.column)];
    CellErrors out;
    out.row = cell.row;
    out.column = cell.column;
    out.weighted = total_estimate(cell.weight, reps, places, spread);
    out.percent = share_estimate(cell.weight, reps, total.full, total.span(), spread);
    out.row_percent = share_estimate(cell.weight, reps, row.full, row.span(), spread);
    out.column_percent = share_estimate(cell.weight, reps, column.full, column.span(), spread);
    errors.cells.push_back(out);
  }
  // The design-based tests on the grid of the rows and columns, where it is small enough.
  const int64_t grid_cells =
      static_cast<int64_t>(errors.rows.size()) * static_cast<int64_t>(errors.columns.size());
  // The tests need at least two rows and two columns. The product counts empty combinations too: 3
  // rows by 4 columns is 12, however few cells hold cases. Otherwise `tests` keeps its initial
  // value.
  if (errors.rows.size() >= 2 && errors.columns.size() >= 2 && grid_cells <= kMaxRaoScottCells) {
    const ReplicateTableGrid grid = replicate_grid(counts, true, spread.replicates, places);
    errors.tests = rao_scott_test(grid.grid, spread, grid.cases,
                                  static_cast<double>(spread.replicates - 1));
  }
  return errors;
}

// The pointer refers into `of`, so it lasts only as long as that vector is left unchanged.
const CodeErrors* code_errors(const std::vector<CodeErrors>& of, int64_t code) {
  const auto at = std::lower_bound(of.begin(), of.end(), code,
                                   [](const CodeErrors& e, int64_t c) { return e.code < c; });
  // The search stops at the first code not below the one sought: among 2 and 5, asking for 3 lands
  // on 5, which is no match and gives null.
  return at != of.end() && at->code == code ? &*at : nullptr;
}

const CellErrors* cell_errors(const TableErrors& errors, int64_t row, int64_t column) {
  const auto at = std::lower_bound(errors.cells.begin(), errors.cells.end(),
                                   std::make_pair(row, column),
                                   [](const CellErrors& e, const std::pair<int64_t, int64_t>& k) {
                                     // Rows are compared first and columns only within equal rows,
                                     // the same order in which the cells are stored.
                                     return std::tie(e.row, e.column) < std::tie(k.first, k.second);
                                   });
  // Both codes are checked: with (1,20) and (3,10) stored, asking for (3,5) lands on (3,10) and
  // gives null.
  return at != errors.cells.end() && at->row == row && at->column == column ? &*at : nullptr;
}

}  // namespace keldo
