#include "every_code_count.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "code_tally.h"
#include "fields.h"

namespace keldo {

namespace {

// Adds 65536 to dense count `at`, whose 16 bits have just wrapped round.
[[gnu::noinline]] void carry_count(CodeTally* tally, size_t at) { tally->carries[at] += 65536; }

// Sizes `tally` for the tables of `rules`, its dense counts and sums in `room` and `sums_room`
// (zeroed here) where given, else in new ones.
void size_tally(const CodeRules& rules, CodeTally* tally, std::unique_ptr<uint16_t[]> room = {},
                std::unique_ptr<WeightUnits[]> sums_room = {}) {
  const size_t count = static_cast<size_t>(rules.dense_size);
  if (room == nullptr) {
    room.reset(new uint16_t[count]);
    if (rules.field_weighted) sums_room.reset(new WeightUnits[count]);
  }
  tally->dense = std::move(room);
  tally->dense_count = count;
  std::fill_n(tally->dense.get(), count, uint16_t{0});
  if (rules.field_weighted) {
    tally->dense_sums = std::move(sums_room);
    std::fill_n(tally->dense_sums.get(), count, WeightUnits{0});
    tally->scale.places = rules.weight_field.decimals;  // none fewer
  }
  tally->sparse.resize(rules.tables.size());
  tally->missing.resize(rules.tables.size());
  tally->filtered.resize(rules.tables.size());
  tally->invalid.resize(rules.tables.size());
}

// kSingle: one table, with neither conditions nor the if line nor the weights section, counted
// with no more work per record than it needs.
template <bool kFieldWeighted, bool kSingle>
struct CodeCounter {
  const CodeRules* rules;
  CodeTally* tally;
  bool is_total;               // the run's own tally (a stream): its cases all count
  std::vector<int64_t> codes;  // this record's, by field
  // Weight field: this record's weights (the weight field's, then the replicates'), as read and
  // in the tally's units.
  std::vector<FieldWeight> read_weights;
  std::vector<WeightUnits> weight_units_of;
  std::vector<uint32_t> slots;  // a map's slots by shard, as it is emptied
  DigitSums digit_sums;  // replicate weights read by their digits (replicate_digits.h)

  // The one table's fields and counts at hand, for kSingle: loaded once, not per record.
  struct Single {
    const int16_t* row_table = nullptr;
    const int16_t* column_table = nullptr;  // nullptr: one-way, or no table
    const CodeField* row_field = nullptr;
    const CodeField* column_field = nullptr;  // nullptr: one-way
    int row_first = 0, row_second = 0;  // the columns looked up (the same for one column)
    int column_first = 0, column_second = 0;
    bool looked_up = false;  // both fields have tables
    bool two_way = false;
    int last_column = 0;
    int64_t row_low = 0, column_low = 0;
    uint32_t row_count = 0, column_count = 0;
    uint16_t* dense = nullptr;
    size_t first = 0;  // where the table's counts begin in the tally's
    WeightUnits* sums = nullptr;
  } single;

  void prepare_single() {
    const CodeRules& r = *rules;
    const PlannedTable& table = r.tables[0];
    Single& s = single;
    const FieldReader& f = r.readers[static_cast<size_t>(table.row)];
    s.two_way = table.column >= 0;
    s.row_field = &r.fields[static_cast<size_t>(table.row)];
    s.row_table = f.table;
    s.row_first = f.first;
    s.row_second = f.first == f.last ? f.first : f.first + 1;
    s.looked_up = f.table != nullptr;
    if (s.two_way) {
      const FieldReader& g = r.readers[static_cast<size_t>(table.column)];
      s.column_field = &r.fields[static_cast<size_t>(table.column)];
      s.column_table = g.table;
      s.column_first = g.first;
      s.column_second = g.first == g.last ? g.first : g.first + 1;
      s.looked_up = s.looked_up && g.table != nullptr;
    }
    s.last_column = r.last_column;
    s.row_low = table.rows.low;
    s.column_low = table.columns.low;
    s.row_count = table.row_count;
    s.column_count = table.column_count;
    s.dense = tally->dense.get() + table.first;
    s.first = static_cast<size_t>(table.first);
    s.sums = tally->dense_sums == nullptr ? nullptr : tally->dense_sums.get() + table.first;
  }

  // Adds the digit sums of table t's dense cell `within` into its replicate sums.
  [[gnu::noinline]] void add_digits_of(size_t t, int64_t within) {
    const DigitPlan& plan = rules->digits;
    const size_t cell = static_cast<size_t>(plan.cell_first[t] + within);
    const size_t replicates = rules->weight_fields.size() - 1;
    add_digit_sums(plan, digit_sums.sums.get() + cell * plan.sums_per_cell(),
                   rules->copy_first.data() + t * replicates, within, tally->scale.places,
                   tally->dense_sums.get());
    digit_sums.cases[cell] = 0;
  }

  // The range is done: every cell's digit sums go into its replicate sums.
  void finish() {
    if (digit_sums.cases == nullptr) return;
    const DigitPlan& plan = rules->digits;
    for (size_t t = 0; t < rules->planned_tables; ++t) {
      const size_t first = static_cast<size_t>(plan.cell_first[t]);
      const int64_t size = rules->tables[t].size();
      for (int64_t i = 0; i < size; ++i)
        if (digit_sums.cases[first + static_cast<size_t>(i)] != 0) add_digits_of(t, i);
    }
  }

  // Empties table t's map into the run's, shard by shard.
  void flush(size_t t) {
    SharedSparse& shared = *rules->shared;
    add_to_shared(tally->sparse[t], t, tally->scale.places, &shared, &slots);
    tally->sparse[t].clear();
    if (!is_total && !tally->flushed) {
      tally->flushed = true;
      ++shared.flushed_ranges;
    }
  }

  // Adds a case of table t at (row, column) and rest (its layer and slot).
  // Returns where among the table's dense counts the case went, or -1 when it went to the map.
  [[gnu::always_inline]] int64_t add(const PlannedTable& table, size_t t, int64_t row,
                                     int64_t column, uint64_t rest, WeightUnits units) {
    // Codes lie within 10^18 of each other: the differences cannot overflow.
    const uint64_t row_at = static_cast<uint64_t>(row - table.rows.low);
    const uint64_t column_at = static_cast<uint64_t>(column - table.columns.low);
    if ((row_at < table.row_count) & (column_at < table.column_count)) [[likely]] {
      const int64_t cell = static_cast<int64_t>(row_at) * table.column_count + column_at;
      const int64_t within = cell * table.per_cell() + static_cast<int64_t>(rest);
      add_dense(table.first + within, units);
      return within;
    }
    if (table.shared_first >= 0) {
      const uint64_t all_row = static_cast<uint64_t>(row - table.all_rows.low);
      const uint64_t all_column = static_cast<uint64_t>(column - table.all_columns.low);
      if ((all_row < table.all_row_count) & (all_column < table.all_column_count)) [[likely]] {
        add_shared(table, all_row, all_column, rest);
        return -1;
      }
    }
    tally->sparse[t].add({row, column, rest}, 1, units);
    if (tally->sparse[t].size() >= rules->sparse_limit) [[unlikely]] flush(t);
    return -1;
  }

  // Adds a case to the shared dense counts of a table, at (row, column) among all its codes
  // and rest. A range that does so can no longer be left out of the run's counts (see
  // scan_counts).
  void add_shared(const PlannedTable& table, uint64_t row, uint64_t column, uint64_t rest) {
    SharedSparse& shared = *rules->shared;
    const size_t at = static_cast<size_t>(table.shared_first) +
                      (column * table.all_row_count + row) *
                          static_cast<uint64_t>(table.per_cell()) +
                      rest;
    if (std::atomic_ref<uint32_t>(shared.counts[at]).fetch_add(1, std::memory_order_relaxed) ==
        UINT32_MAX) [[unlikely]]
      carry_shared(&shared, at);
    // Looked at before it is set, so that the flag's line is not written over by every range.
    std::atomic_ref<uint8_t> met(
        shared.columns_met[static_cast<size_t>(table.shared_column_first) + column]);
    if (met.load(std::memory_order_relaxed) == 0) [[unlikely]]
      met.store(1, std::memory_order_relaxed);
    if (!is_total && !tally->flushed) [[unlikely]] {
      tally->flushed = true;
      ++shared.flushed_ranges;
    }
  }
  [[gnu::noinline]] static void carry_shared(SharedSparse* shared, size_t at) {
    std::lock_guard hold(shared->carry_lock);
    shared->carries.emplace_back(at, int64_t{1} << 32);
  }

  [[gnu::always_inline]] void add_dense(int64_t at, WeightUnits units) {
    if (++tally->dense[static_cast<size_t>(at)] == 0) [[unlikely]]
      carry_count(tally, static_cast<size_t>(at));
    if constexpr (kFieldWeighted) tally->dense_sums[static_cast<size_t>(at)] += units;
  }

  // The weight of a record: false when the field is blank or not a number.
  [[gnu::always_inline]] bool weigh(const char* record, int length, WeightUnits* units) {
    FieldWeight weight;
    if (!read_field_weight(record, length, rules->weight_field, &weight)) return false;
    if (weight.places > tally->scale.places) [[unlikely]] rescale(tally, weight.places);
    *units = weight_units(weight, tally->scale.places);
    return true;
  }

  // The weight of a record whose replicate weights are all digits, its sums in a unit that
  // holds those weights too: false when the weight field is blank or not a number.
  [[gnu::always_inline]] bool weigh_with_digits(const char* record, int length,
                                                WeightUnits* units) {
    FieldWeight weight;
    if (!read_field_weight(record, length, rules->weight_field, &weight)) return false;
    const int places = std::max(weight.places, rules->digits.places);
    if (places > tally->scale.places) [[unlikely]] rescale(tally, places);
    *units = weight_units(weight, tally->scale.places);
    return true;
  }

  // The weight and every replicate weight of a record, into units[]: false when one is blank or
  // not a number.
  [[gnu::noinline]] bool weigh_replicates(const char* record, int length) {
    const std::vector<WeightField>& fields = rules->weight_fields;
    int places = 0;
    for (size_t w = 0; w < fields.size(); ++w) {
      if (!read_field_weight(record, length, fields[w], &read_weights[w])) return false;
      places = std::max(places, read_weights[w].places);
    }
    if (places > tally->scale.places) rescale(tally, places);
    for (size_t w = 0; w < fields.size(); ++w)
      weight_units_of[w] = weight_units(read_weights[w], tally->scale.places);
    return true;
  }

  [[gnu::always_inline]] void operator()(const char* record, int length) {
    const CodeRules& r = *rules;
    if constexpr (kSingle) {
      const Single& one = single;
      int64_t row = 0, column = 0;
      if (length > one.last_column && one.looked_up) [[likely]] {
        // A one- or two-column field's code by its characters; a one-column field looks up
        // its one character twice over (first == second), which its table is made for.
        const unsigned char* at = reinterpret_cast<const unsigned char*>(record);
        const int16_t row_entry =
            one.row_first == one.row_second
                ? one.row_table[at[one.row_first]]
                : one.row_table[at[one.row_first] << 8 | at[one.row_second]];
        int16_t column_entry = 0;
        if (one.two_way)
          column_entry = one.column_first == one.column_second
                             ? one.column_table[at[one.column_first]]
                             : one.column_table[at[one.column_first] << 8 | at[one.column_second]];
        if ((row_entry == kBlankEntry) | (column_entry == kBlankEntry)) [[unlikely]] {
          ++tally->missing[0];
          return;
        }
        row = row_entry;
        column = column_entry;
      } else {
        row = read_code(*one.row_field, record, length);
        if (one.two_way) column = read_code(*one.column_field, record, length);
        if ((row == kBlankCode) | (column == kBlankCode)) [[unlikely]] {
          ++tally->missing[0];
          return;
        }
      }
      WeightUnits units = 0;
      if constexpr (kFieldWeighted) {
        if (!weigh(record, length, &units)) [[unlikely]] {
          ++tally->invalid[0];
          return;
        }
      }
      const uint64_t row_at = static_cast<uint64_t>(row - one.row_low);
      const uint64_t column_at = static_cast<uint64_t>(column - one.column_low);
      if ((row_at < one.row_count) & (column_at < one.column_count)) [[likely]] {
        const size_t cell = static_cast<size_t>(row_at) * one.column_count + column_at;
        if (++one.dense[cell] == 0) [[unlikely]] carry_count(tally, one.first + cell);
        if constexpr (kFieldWeighted) one.sums[cell] += units;
      } else {
        add(r.tables[0], 0, row, column, 0, units);
      }
      return;
    }
    int64_t* const code = codes.data();
    const size_t field_count = r.readers.size();
    if (length > r.last_column && r.all_looked_up) [[likely]] {
      // The common case: every field lies inside the record and is read from its table.
      const unsigned char* at = reinterpret_cast<const unsigned char*>(record);
      for (size_t k = 0; k < field_count; ++k) {
        const FieldReader& f = r.readers[k];
        code[k] = entry_code(
            f.table[f.first == f.last ? at[f.first] : (at[f.first] << 8 | at[f.first + 1])]);
      }
    } else {
      for (size_t k = 0; k < field_count; ++k) code[k] = read_code(r.fields[k], record, length);
    }
    bool passes[3] = {true, true, true};
    passes[0] = condition_holds(r.conditions, record, length);
    // The if line's test as the classic tables make it: a one-way table tests a blank field of
    // another variable as -1, a two-way table leaves the case out.
    if (r.filtered) {
      const int64_t tested = read_code(r.filter, record, length);
      passes[1] = passes[0] && code_passes(r.filter_op, tested == kBlankCode ? -1 : tested,
                                           r.filter_value);
      passes[2] = passes[1] && tested != kBlankCode;
    } else {
      passes[1] = passes[2] = passes[0];
    }
    int slot = 0;
    if (r.weighted) {
      const int64_t weighting = read_code(r.weight, record, length);
      slot = weighting >= 0 && weighting < kWeightCodes ? static_cast<int>(weighting)
                                                        : kWeightCodes;
    }
    [[maybe_unused]] bool valid_weight = true;
    [[maybe_unused]] bool by_digits = false;  // the replicates are summed by their digits
    WeightUnits units = 0;  // the weight field's
    if constexpr (kFieldWeighted) {
      if (r.weight_fields.size() > 1) [[unlikely]] {
        if (digit_sums.sums != nullptr && length >= r.digits.end &&
            (replicate_digits_valid(r.digits, record) ||
             (r.digits.blanks && replicate_digits_valid_with_blanks(r.digits, record))))
            [[likely]] {
          by_digits = true;
          valid_weight = weigh_with_digits(record, length, &units);
        } else {
          valid_weight = weigh_replicates(record, length);
          units = weight_units_of[0];
        }
      } else {
        valid_weight = weigh(record, length, &units);
      }
    }
    const PlannedTable* const tables = r.tables.data();
    // The copies of the tables that sum the replicate weights are counted with their table.
    const size_t table_count = r.planned_tables;
    for (size_t t = 0; t < table_count; ++t) {
      const PlannedTable& table = tables[t];
      const int64_t row = code[table.row];
      const int64_t column = code[table.column_code];
      if ((row == kBlankCode) | (column == kBlankCode)) [[unlikely]] {
        ++tally->missing[t];
        continue;
      }
      uint64_t rest = table.weighted ? static_cast<uint64_t>(slot) : 0;
      if (!table.layers.empty()) [[unlikely]] {
        // The layer codes' number in the mixed radix of their ranges.
        uint64_t layer = 0;
        bool blank = false;
        for (size_t j = 0; j < table.layers.size(); ++j) {
          const int64_t c = code[table.layers[j]];
          if (c == kBlankCode) {
            blank = true;
            break;
          }
          layer = layer * static_cast<uint64_t>(table.layer_ranges[j].size()) +
                  static_cast<uint64_t>(c - table.layer_ranges[j].low);
        }
        if (blank) {
          ++tally->missing[t];
          continue;
        }
        rest += layer * static_cast<uint64_t>(table.slots);
      }
      if (!passes[table.test]) {
        ++tally->filtered[t];
        continue;
      }
      if constexpr (kFieldWeighted) {
        if (!valid_weight) [[unlikely]] {
          ++tally->invalid[t];
          continue;
        }
      }
      const int64_t within = add(table, t, row, column, rest, units);
      if constexpr (kFieldWeighted) {
        if (r.planned_tables < r.tables.size()) [[unlikely]] {
          // Replicate w's copy of table t is table t + w x (the tables planned), in the same
          // window: a case of its dense counts has its sum at the same place among the copy's,
          // whose cases are counted by the table's counts alone.
          const size_t replicates = r.weight_fields.size() - 1;
          if (within >= 0 && by_digits) [[likely]] {
            const size_t cell = static_cast<size_t>(r.digits.cell_first[t] + within);
            add_replicate_digits(r.digits, record,
                                 digit_sums.sums.get() + cell * r.digits.sums_per_cell());
            if (++digit_sums.cases[cell] == kDigitCases) [[unlikely]] add_digits_of(t, within);
          } else if (within >= 0) {
            const int64_t* const firsts = r.copy_first.data() + t * replicates;
            WeightUnits* const sums = tally->dense_sums.get() + within;
            for (size_t w = 0; w < replicates; ++w) sums[firsts[w]] += weight_units_of[w + 1];
          } else {
            if (by_digits) {
              // Outside the window: the replicates are read one by one after all.
              weigh_replicates(record, length);
              by_digits = false;
            }
            for (size_t w = 1, c = t + table_count; c < r.tables.size(); ++w, c += table_count)
              add(tables[c], c, row, column, rest, weight_units_of[w]);
          }
        }
      }
    }
  }
};

// Returns true when the data ended at a Ctrl-Z.
template <bool kFieldWeighted, bool kSingle>
bool scan_counts(DataSource* source, std::vector<ScanRange> plan, const ScanOptions& options,
                 CodeRules* rules, size_t table_count, CodeTally* total, SharedSparse* shared) {
  rules->shared = shared;
  ScanOptions scan_options = options;
  for (;;) {
    // The ranges' dense counts are allocated here, one after another, and zeroed by each
    // range's thread, so that their pages are first touched side by side. The run's own tally
    // takes those of the first range; the others, freed once added, are memory at hand for the
    // tables made of the counts, which would otherwise come as fresh pages, each a fault to
    // clear. A stream's own tally is sized when it is first counted into.
    *total = CodeTally();
    total->shared = shared;
    const size_t share = static_cast<size_t>(rules->dense_size);
    std::vector<std::unique_ptr<uint16_t[]>> rooms(plan.size());
    std::vector<std::unique_ptr<WeightUnits[]>> sums_rooms(plan.size());
    for (size_t k = 0; k < plan.size(); ++k) {
      rooms[k].reset(new uint16_t[share]);
      if (rules->field_weighted) sums_rooms[k].reset(new WeightUnits[share]);
    }
    std::atomic<size_t> next_share{0};
    for (SharedShard& shard : shared->shards) {
      shard.maps.assign(table_count, CountMap());
      shard.places = rules->weight_field.decimals;
    }
    shared->flushed_ranges = 0;
    shared->carries.clear();
    if (rules->shared_size > 0) {
      shared->counts.reset(static_cast<uint32_t*>(
          std::calloc(static_cast<size_t>(rules->shared_size), sizeof(uint32_t))));
      shared->columns_met.reset(
          static_cast<uint8_t*>(std::calloc(static_cast<size_t>(rules->shared_columns), 1)));
      if (shared->counts == nullptr || shared->columns_met == nullptr) throw std::bad_alloc();
    }
    const bool at_ctrl_z = scan_plan(
        source, plan, scan_options,
        [&](CodeTally* part) {
          const size_t k = part == total ? plan.size() : next_share++;
          if (k < plan.size())
            size_tally(*rules, part, std::move(rooms[k]), std::move(sums_rooms[k]));
          else if (part->dense == nullptr)
            size_tally(*rules, part);
          CodeCounter<kFieldWeighted, kSingle> counter{
              rules, part, part == total, std::vector<int64_t>(rules->fields.size() + 1),
              std::vector<FieldWeight>(rules->weight_fields.size()),
              std::vector<WeightUnits>(std::max<size_t>(1, rules->weight_fields.size())), {}, {},
              {}};
          if constexpr (kSingle) counter.prepare_single();
          if constexpr (kFieldWeighted) size_digit_sums(rules->digits, &counter.digit_sums);
          return counter;
        },
        total);
    // A range after the one in which the data ended (at a Ctrl-Z) is not counted, nor are the
    // tallies of compressed data counted side by side when that stopped short and the text was
    // counted again, but what they emptied into the shared maps cannot be told apart: then the
    // file is counted again as one range, which ends where the data does (compressed data
    // decoded again, on one thread).
    if (total->dense == nullptr) size_tally(*rules, total);
    if (shared->flushed_ranges == total->flushed_added) return at_ctrl_z;
    scan_options.threads = 1;
    plan = plan_scan(*source, scan_options);
    restart_compressed(source);
  }
}

}  // namespace

RunCounts count_every_code(CodeRules* rules, std::vector<ScanRange> plan, DataSource* source,
                           const ScanOptions& options) {
  CodeTally total;
  SharedSparse shared;
  const bool single = rules->tables.size() == 1 && rules->conditions.empty() && !rules->filtered &&
                      !rules->weighted && rules->tables[0].layers.empty();
  const size_t count = rules->tables.size();
  RunCounts counts;
  if (rules->field_weighted && single)
    counts.ended_at_ctrl_z = scan_counts<true, true>(source, std::move(plan), options, rules,
                                                     count, &total, &shared);
  else if (rules->field_weighted)
    counts.ended_at_ctrl_z = scan_counts<true, false>(source, std::move(plan), options, rules,
                                                      count, &total, &shared);
  else if (single)
    counts.ended_at_ctrl_z = scan_counts<false, true>(source, std::move(plan), options, rules,
                                                      count, &total, &shared);
  else
    counts.ended_at_ctrl_z = scan_counts<false, false>(source, std::move(plan), options, rules,
                                                       count, &total, &shared);
  for (const SharedShard& shard : shared.shards)
    if (shard.places > total.scale.places) rescale(&total, shard.places);
  counts.scale = total.scale;
  for (size_t t = 0; t < rules->tables.size(); ++t)
    counts.tables.push_back(table_counts(rules->tables[t], t, total, &shared));
  // The copies of each table that replicate weights summed: their cells are the table's (the
  // same cases count in each), their sums the table's replicate sums.
  const size_t replicates = rules->weight_fields.empty() ? 0 : rules->weight_fields.size() - 1;
  counts.replicates = static_cast<int>(replicates);
  if (replicates > 0) {
    const size_t tables = counts.tables.size() / (replicates + 1);
    for (size_t t = 0; t < tables; ++t) {
      TableCounts& table = counts.tables[t];
      table.replicate_sums.resize(table.cells.size() * replicates);
      for (size_t r = 0; r < replicates; ++r) {
        const std::vector<CellTally>& copy = counts.tables[t + (r + 1) * tables].cells;
        for (size_t i = 0; i < copy.size(); ++i)
          table.replicate_sums[i * replicates + r] = copy[i].weight;
      }
    }
    counts.tables.resize(tables);
  }
  return counts;
}

}  // namespace keldo
