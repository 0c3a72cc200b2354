#include "code_tally.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

namespace keldo {

namespace {

// Visits the dense counts of a table that are not 0, in order of row, column and rest:
// visit(row, column, rest, count, sum).
template <class Visit>
void for_each_dense(const PlannedTable& plan, const CodeTally& tally, Visit visit) {
  const bool sums = tally.dense_sums != nullptr;
  // The carries of the table's counts, in the order of the counts. A replicate weight's copy
  // of a table keeps only sums: its cases are its table's, whose counts tell its cells.
  std::vector<std::pair<size_t, int64_t>> carried;
  const size_t first = static_cast<size_t>(plan.counts_first >= 0 ? plan.counts_first : plan.first);
  const size_t sums_offset = static_cast<size_t>(plan.first) - first;
  const size_t end = first + static_cast<size_t>(plan.size());
  for (const auto& [at, count] : tally.carries)
    if (at >= first && at < end) carried.emplace_back(at, count);
  std::sort(carried.begin(), carried.end());
  // Row by row, the counts of 0 passed over four at a time where no carry lies among them.
  size_t next = 0;
  const size_t per_cell = static_cast<size_t>(plan.per_cell());
  const size_t span = static_cast<size_t>(plan.columns.size()) * per_cell;
  for (int64_t row = 0; row < plan.rows.size(); ++row) {
    const size_t row_first = first + static_cast<size_t>(row) * span;
    for (size_t k = 0; k < span; ++k) {
      const size_t at = row_first + k;
      if (k + 4 <= span && (next == carried.size() || carried[next].first >= at + 4)) {
        uint64_t four;
        std::memcpy(&four, &tally.dense[at], sizeof four);
        if (four == 0) {
          k += 3;
          continue;
        }
      }
      int64_t count = tally.dense[at];
      if (next < carried.size() && carried[next].first == at) count += carried[next++].second;
      if (count == 0) continue;
      const size_t column = per_cell == 1 ? k : k / per_cell;
      const size_t rest = per_cell == 1 ? 0 : k % per_cell;
      visit(row + plan.rows.low, static_cast<int64_t>(column) + plan.columns.low,
            static_cast<uint64_t>(rest), count,
            sums ? tally.dense_sums[at + sums_offset] : WeightUnits{0});
    }
  }
}

// The cells of a table that has shared dense counts, in order, into *cells, their reserve
// leaving room for `more` besides: the counts of its window are added into the shared ones,
// whose columns met are then visited row by row, in order of row, column and rest.
void shared_cells(const PlannedTable& plan, const CodeTally& tally, SharedSparse* shared,
                  size_t more, std::vector<CellTally>* cells) {
  uint32_t* const counts = shared->counts.get() + plan.shared_first;
  uint8_t* const met = shared->columns_met.get() + plan.shared_column_first;
  const size_t first = static_cast<size_t>(plan.shared_first);
  const size_t per_cell = static_cast<size_t>(plan.per_cell());
  const size_t rows = plan.all_row_count;
  const size_t size = rows * plan.all_column_count * per_cell;
  const auto place = [&](size_t row, size_t column) { return (column * rows + row) * per_cell; };
  // What the counts carried past 32 bits, by count within the table's.
  std::vector<std::pair<size_t, int64_t>> carried;
  for (const auto& [at, count] : shared->carries)
    if (at >= first && at < first + size) carried.emplace_back(at - first, count);
  for_each_dense(plan, tally, [&](int64_t row, int64_t column, uint64_t rest, int64_t count,
                                  WeightUnits) {
    const size_t j = static_cast<size_t>(column - plan.all_columns.low);
    const size_t at = place(static_cast<size_t>(row - plan.all_rows.low), j) + rest;
    const uint64_t sum = uint64_t{counts[at]} + static_cast<uint64_t>(count);
    counts[at] = static_cast<uint32_t>(sum);
    if (sum > UINT32_MAX) carried.emplace_back(at, static_cast<int64_t>(sum >> 32 << 32));
    met[j] = 1;
  });
  std::sort(carried.begin(), carried.end());
  std::vector<size_t> columns;  // those met
  for (size_t j = 0; j < plan.all_column_count; ++j)
    if (met[j]) columns.push_back(j);
  // The carries of count `at`, found by search: there are seldom any.
  const auto carries_at = [&](size_t at) {
    int64_t sum = 0;
    for (auto c = std::lower_bound(carried.begin(), carried.end(), std::pair<size_t, int64_t>(at, INT64_MIN));
         c != carried.end() && c->first == at; ++c)
      sum += c->second;
    return sum;
  };
  size_t filled = 0;
  for (const size_t j : columns)
    for (size_t at = place(0, j), end = place(rows, j); at < end; ++at) filled += counts[at] != 0;
  cells->reserve(filled + carried.size() + more);
  for (size_t i = 0; i < rows; ++i)
    for (const size_t j : columns)
      for (size_t rest = 0, at = place(i, j); rest < per_cell; ++rest, ++at) {
        int64_t count = counts[at];
        if (!carried.empty()) count += carries_at(at);
        if (count == 0) continue;
        cells->push_back({static_cast<int64_t>(i) + plan.all_rows.low,
                          static_cast<int64_t>(j) + plan.all_columns.low,
                          static_cast<uint8_t>(rest), 0, count, 0});
      }
}

// Visits the cases of table t in the maps, the range's and the run's shared ones, their sums in
// the tally's units: visit(key, count, sum). Each shared map of the table is freed once
// visited, so that the table's cells take the room of its maps as they are made.
template <class Visit>
void for_each_mapped(size_t t, const CodeTally& tally, SharedSparse* shared, Visit visit) {
  tally.sparse[t].for_each(visit);
  for (SharedShard& shard : shared->shards) {
    const WeightUnits factor = power_of_ten(tally.scale.places - shard.places);
    shard.maps[t].for_each([&](const CellKey& key, int64_t count, WeightUnits sum) {
      visit(key, count, sum * factor);
    });
    shard.maps[t] = CountMap();
  }
}

// Sorts cells[from, end) (cells[0, from) are in order already) and merges them into one list
// in order, a cell met twice added into one.
template <class Before>
void merge_cells(std::vector<CellTally>* cells, size_t from, Before before) {
  std::sort(cells->begin() + static_cast<ptrdiff_t>(from), cells->end(), before);
  std::inplace_merge(cells->begin(), cells->begin() + static_cast<ptrdiff_t>(from),
                     cells->end(), before);
  size_t kept = 0;
  for (size_t i = 0; i < cells->size(); ++i) {
    CellTally& cell = (*cells)[i];
    if (kept > 0 && !before((*cells)[kept - 1], cell)) {
      CellTally& into = (*cells)[kept - 1];
      into.cases += cell.cases;
      into.weight = static_cast<WeightSum>(static_cast<WeightUnits>(into.weight) +
                                           static_cast<WeightUnits>(cell.weight));
    } else {
      (*cells)[kept++] = cell;
    }
  }
  cells->resize(kept);
}

// The cells of a layered table, each cell's layer its index among the table's layers.
void layered_cells(const PlannedTable& plan, size_t t, const CodeTally& tally,
                   SharedSparse* shared, TableCounts* out) {
  const uint64_t slots = static_cast<uint64_t>(plan.slots);
  // The cells with their layers' numbers, put in order of number, then of row, column and slot.
  std::vector<std::pair<uint64_t, CellTally>> numbered;
  const auto add = [&](int64_t row, int64_t column, uint64_t rest, int64_t count,
                       WeightUnits sum) {
    CellTally cell;
    cell.row = row;
    cell.column = column;
    cell.slot = static_cast<uint8_t>(rest % slots);
    cell.cases = count;
    cell.weight = static_cast<WeightSum>(sum);
    numbered.emplace_back(rest / slots, cell);
  };
  for_each_dense(plan, tally, add);
  for_each_mapped(t, tally, shared, [&](const CellKey& key, int64_t count, WeightUnits sum) {
    add(key.row, key.column, key.rest, count, sum);
  });
  std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.row, a.second.column, a.second.slot) <
           std::tie(b.first, b.second.row, b.second.column, b.second.slot);
  });
  std::vector<CellTally>& cells = out->cells;
  cells.reserve(numbered.size());
  for (size_t i = 0; i < numbered.size(); ++i) {
    const auto& [number, cell] = numbered[i];
    if (i == 0 || number != numbered[i - 1].first) {
      // A new layer: its codes out of its number, the last layer variable's first.
      std::vector<int64_t> codes(plan.layers.size());
      uint64_t left = number;
      for (size_t j = codes.size(); j-- > 0;) {
        const uint64_t size = static_cast<uint64_t>(plan.layer_ranges[j].size());
        codes[j] = plan.layer_ranges[j].low + static_cast<int64_t>(left % size);
        left /= size;
      }
      out->layers.push_back(std::move(codes));
    }
    const int32_t layer = static_cast<int32_t>(out->layers.size() - 1);
    if (!cells.empty() && cells.back().layer == layer && cells.back().row == cell.row &&
        cells.back().column == cell.column && cells.back().slot == cell.slot) {
      cells.back().cases += cell.cases;
      cells.back().weight = static_cast<WeightSum>(static_cast<WeightUnits>(cells.back().weight) +
                                                   static_cast<WeightUnits>(cell.weight));
      continue;
    }
    cells.push_back(cell);
    cells.back().layer = layer;
  }
}

}  // namespace

TableCounts table_counts(const PlannedTable& plan, size_t t, const CodeTally& tally,
                         SharedSparse* shared) {
  TableCounts out;
  out.missing = tally.missing[t];
  out.filtered = tally.filtered[t];
  out.invalid_weight = tally.invalid[t];
  if (!plan.layers.empty()) {
    layered_cells(plan, t, tally, shared, &out);
    return out;
  }
  std::vector<CellTally>& cells = out.cells;
  size_t mapped = tally.sparse[t].size();
  for (const SharedShard& shard : shared->shards) mapped += shard.maps[t].size();
  const auto add = [&](int64_t row, int64_t column, uint64_t rest, int64_t count,
                       WeightUnits sum) {
    cells.push_back(
        {row, column, static_cast<uint8_t>(rest), 0, count, static_cast<WeightSum>(sum)});
  };
  if (plan.shared_first >= 0) {
    shared_cells(plan, tally, shared, mapped, &cells);
  } else {
    size_t filled = 0;
    for (size_t at = static_cast<size_t>(plan.first), end = at + static_cast<size_t>(plan.size());
         at < end; ++at)
      filled += tally.dense[at] != 0;
    cells.reserve(filled + mapped);
    for_each_dense(plan, tally, add);
  }
  const size_t dense_cells = cells.size();
  for_each_mapped(t, tally, shared, [&](const CellKey& key, int64_t count, WeightUnits sum) {
    add(key.row, key.column, key.rest, count, sum);
  });
  // The dense cells are in order already; those of the maps are put in order and merged in.
  merge_cells(&cells, dense_cells, [](const CellTally& a, const CellTally& b) {
    return std::tie(a.row, a.column, a.slot) < std::tie(b.row, b.column, b.slot);
  });
  return out;
}

}  // namespace keldo
