#include "code_tables.h"

#include <algorithm>
#include <atomic>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "case_fields.h"
#include "classic_count.h"
#include "fatal.h"
#include "fields.h"

namespace keldo {

CodeRange field_code_range(int first_column, int last_column, bool lines) {
  if (last_column < first_column) return {0, 0};
  const int width = last_column - first_column + 1;
  if (!lines && width >= 5) return {-32768, 32767};
  if (width > kMaxCodeColumns) return {-(int64_t{999999999999999999} / 10), int64_t{999999999999999999}};
  int64_t power = 1;  // 10^(width - 1)
  for (int i = 1; i < width; ++i) power *= 10;
  // One column holds a digit, a sign (0) or, by the classic rule, a blank (-1); more hold a sign
  // and width - 1 digits.
  return {width == 1 ? (lines ? 0 : -1) : -(power - 1), power * 10 - 1};
}

void table_code_ranges(const TableRequest& request, bool lines, CodeRange* rows,
                       CodeRange* columns) {
  *rows = field_code_range(request.row.first_column, request.row.last_column, lines);
  *columns = request.column ? field_code_range(request.column->first_column,
                                               request.column->last_column, lines)
                            : CodeRange{0, 0};
}

namespace {

// The dense counts of the run stay within the budget however many threads scan: each range's
// share is the budget over the number of ranges. So do the hash maps of the cases outside the
// windows: a range's map that would outgrow its share is added into the run's map of that
// table (under a lock) and emptied.
constexpr int64_t kMinDenseCounts = 4096;  // a table's dense counts are never fewer
constexpr int64_t kMinSparseSlots = 2048;

// A cell and weighting slot: its row and column codes (a one-way table's column code is 0).
struct CellKey {
  int64_t row = 0;
  int64_t column = 0;
  uint32_t slot = 0;
  bool operator==(const CellKey&) const = default;
};

inline uint64_t hash_of(const CellKey& key) {
  const uint64_t h = (static_cast<uint64_t>(key.row) * 0x9E3779B97F4A7C15ULL) ^
                     (static_cast<uint64_t>(key.column) + 0x632BE59BD9B4E019ULL + key.slot);
  return (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ULL;
}

// Counts by key in a hash map with open addressing: the cases outside a table's window, with
// their weight sums, which are kept only once a sum other than 0 is added.
class CountMap {
 public:
  void add(const CellKey& key, int64_t count, WeightUnits sum) {
    if (2 * (used_ + 1) > keys_.size()) grow();
    const size_t i = find(key);
    if (!used_slot_[i]) {
      keys_[i] = key;
      used_slot_[i] = 1;
      ++used_;
    }
    cases_[i] += count;
    if (sum != 0) [[unlikely]] {
      if (sums_.empty()) sums_.assign(keys_.size(), 0);
      sums_[i] += sum;
    }
  }
  size_t size() const { return used_; }
  void clear() {
    std::fill(used_slot_.begin(), used_slot_.end(), 0);
    std::fill(cases_.begin(), cases_.end(), 0);
    std::fill(sums_.begin(), sums_.end(), 0);
    used_ = 0;
  }
  // Multiplies every sum by `factor` (a new unit).
  void rescale(WeightUnits factor) {
    for (WeightUnits& sum : sums_) sum *= factor;
  }
  template <class Visit>
  void for_each(Visit visit) const {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (used_slot_[i]) visit(keys_[i], cases_[i], sums_.empty() ? WeightUnits{0} : sums_[i]);
  }
  // Where `key` goes among `count` shards of a map.
  static size_t shard_of(const CellKey& key, size_t count) {
    return static_cast<size_t>(hash_of(key) >> 58) % count;
  }

 private:
  size_t find(const CellKey& key) const {
    const size_t mask = keys_.size() - 1;
    size_t i = static_cast<size_t>(hash_of(key) >> 20) & mask;
    while (used_slot_[i] && !(keys_[i] == key)) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<CellKey> keys(std::max<size_t>(64, 2 * keys_.size()));
    std::vector<char> used(keys.size());
    std::vector<int64_t> cases(keys.size());
    std::vector<WeightUnits> sums(sums_.empty() ? 0 : keys.size());
    keys.swap(keys_);
    used.swap(used_slot_);
    cases.swap(cases_);
    sums.swap(sums_);
    for (size_t i = 0; i < keys.size(); ++i)
      if (used[i]) {
        const size_t at = find(keys[i]);
        keys_[at] = keys[i];
        used_slot_[at] = 1;
        cases_[at] = cases[i];
        if (!sums.empty()) sums_[at] = sums[i];
      }
  }
  std::vector<CellKey> keys_;
  std::vector<char> used_slot_;  // 1 where keys_ holds a key
  std::vector<int64_t> cases_;
  std::vector<WeightUnits> sums_;  // none, or one per slot
  size_t used_ = 0;
};
constexpr int64_t kSparseSlotBytes = sizeof(CellKey) + 1 + 8;  // key, use, count; sums on top

// One table of the run: its fields among the run's decoded codes, its tests and its window of
// dense counts.
struct PlannedTable {
  int row = 0;      // index into the run's decoded codes
  int column = -1;  // the same; -1 for a one-way table, whose column code is 0
  int test = 0;     // 0: no if line; 1: a one-way table's test of it; 2: a two-way table's
  bool weighted = false;
  int slots = 1;    // weighting slots counted: kWeightSlots when weighted
  CodeRange rows, columns;  // the window: codes counted densely
  uint32_t row_count = 0, column_count = 0;  // their sizes
  size_t column_code = 0;  // the column's decoded code; a one-way table's is the code that is 0
  int64_t first = 0;        // where the table's dense counts begin in a range's counts
  int64_t size() const {
    return static_cast<int64_t>(rows.size()) * columns.size() * slots;
  }
};

// The run's maps of the cases outside the windows, into which the ranges' maps are emptied:
// each table's in shards by key, each under a lock of its own, so that ranges empty their maps
// side by side.
constexpr size_t kSharedShards = 16;
struct SharedShard {
  std::mutex lock;
  std::vector<CountMap> maps;  // by table
  int places = 0;              // the sums' unit is 10^-places
};
struct SharedSparse {
  SharedShard shards[kSharedShards];
  std::atomic<int> flushed_ranges{0};  // ranges (not the run's own tally) that emptied a map here
};

// A condition of the command line as the tables of every code test it: it fails on a blank field
// and on a declared missing code of its variable, which its field reads as kBlankCode.
struct CodeCondition {
  CodeField field;
  ComparisonOp op = ComparisonOp::kNone;
  int64_t value = 0;
  std::vector<int16_t> table;  // storage of the field reader's table
};

struct CodeRules {
  bool lines = false;  // records are whole lines, codes read by their rule
  std::vector<CodeCondition> conditions;
  std::vector<CodeField> fields;
  std::vector<std::vector<int16_t>> field_tables;  // storage of the fields' readers' tables
  std::vector<PlannedTable> tables;
  CodeField filter, weight;  // neither drops a missing code
  std::vector<int16_t> filter_table, weight_table;
  ComparisonOp filter_op = ComparisonOp::kNone;  // the if line's comparison
  int64_t filter_value = 0;
  bool filtered = false, weighted = false;
  WeightField weight_field;  // when field_weighted
  bool field_weighted = false;
  int64_t dense_size = 0;
  size_t sparse_limit = 0;  // a range's map of one table holds fewer entries than this
  std::vector<FieldReader> readers;  // the fields' readers, side by side
  int last_column = 0;               // the last column (from 0) of any field
  bool all_looked_up = true;         // every field has a table
  SharedSparse* shared = nullptr;
};

// The counts of all the tables of one range. A dense count is kept in 16 bits, so that a
// window of many cells stays close at hand, and what it carries past 65535 in a map beside it
// (a count carries once in 65536 cases, so the map holds few).
struct CodeTally {
  std::unique_ptr<uint16_t[]> dense;
  size_t dense_count = 0;
  std::unordered_map<size_t, int64_t> carries;  // by dense count: multiples of 65536
  std::unique_ptr<WeightUnits[]> dense_sums;  // weight field: by dense count
  std::vector<CountMap> sparse;         // by table
  std::vector<int64_t> missing, filtered, invalid;
  WeightScale scale;        // weight field: the sums are in units of 10^-scale.places
  bool flushed = false;     // a map of this range was emptied into the shared maps
  int flushed_added = 0;    // of the tallies added into this one, those flushed
};

// Adds 65536 to dense count `at`, whose 16 bits have just wrapped round.
[[gnu::noinline]] void carry_count(CodeTally* tally, size_t at) { tally->carries[at] += 65536; }

// Adds dense counts [begin, end) of `from` into those of `into`, the carries past 65535 added
// to *carried. A carry is rare, so it is looked for first, and the common case is a plain add
// that the compiler makes vector code.
void add_dense_counts(uint16_t* into, const uint16_t* from, size_t begin, size_t end,
                      std::vector<std::pair<size_t, int64_t>>* carried) {
  uint32_t carries = 0;
  for (size_t i = begin; i < end; ++i) carries |= (uint32_t{into[i]} + from[i]) >> 16;
  if (carries == 0) {
    for (size_t i = begin; i < end; ++i) into[i] = static_cast<uint16_t>(into[i] + from[i]);
    return;
  }
  for (size_t i = begin; i < end; ++i) {
    const uint32_t sum = uint32_t{into[i]} + from[i];
    into[i] = static_cast<uint16_t>(sum);
    if (sum > 0xFFFF) carried->emplace_back(i, 65536);
  }
}

// Puts every sum of `tally` into units of 10^-places (places >= its own).
void rescale(CodeTally* tally, int places) {
  const WeightUnits factor = power_of_ten(places - tally->scale.places);
  if (tally->dense_sums != nullptr)
    for (size_t i = 0; i < tally->dense_count; ++i) tally->dense_sums[i] *= factor;
  for (CountMap& map : tally->sparse) map.rescale(factor);
  tally->scale.places = places;
}

// Sizes `into` like `from`, its dense counts and sums taken from `from`, where it has none, with
// its scale: then they are not added again.
void size_like(CodeTally* into, CodeTally* from) {
  if (into->dense == nullptr) {
    into->dense = std::move(from->dense);
    into->dense_count = std::exchange(from->dense_count, 0);
    into->dense_sums = std::move(from->dense_sums);
    into->scale = from->scale;
  }
  if (into->sparse.empty()) into->sparse.resize(from->sparse.size());
  if (into->missing.empty()) into->missing.resize(from->missing.size());
  if (into->filtered.empty()) into->filtered.resize(from->filtered.size());
  if (into->invalid.empty()) into->invalid.resize(from->invalid.size());
}

// Adds all of `from` but its dense counts and sums, which are in units of `into`'s already.
void add_maps(CodeTally* into, const CodeTally& from) {
  if (from.flushed) ++into->flushed_added;
  const WeightUnits factor = power_of_ten(into->scale.places - from.scale.places);
  for (const auto& [at, count] : from.carries) into->carries[at] += count;
  for (size_t t = 0; t < from.sparse.size(); ++t) {
    CountMap& map = into->sparse[t];
    from.sparse[t].for_each([&](const CellKey& key, int64_t count, WeightUnits sum) {
      map.add(key, count, sum * factor);
    });
    into->missing[t] += from.missing[t];
    into->filtered[t] += from.filtered[t];
    into->invalid[t] += from.invalid[t];
  }
}

// Adds parts[0, count) into *into, as add_tally one after another would: the dense counts and
// sums a slice each on threads of their own, the rest in order. Where *into has no dense counts
// yet, it takes those of parts[0].
void add_tallies(CodeTally* into, CodeTally* parts, size_t count) {
  if (count == 0) return;
  size_like(into, &parts[0]);
  int places = into->scale.places;
  for (size_t p = 0; p < count; ++p) places = std::max(places, parts[p].scale.places);
  if (places > into->scale.places) rescale(into, places);
  const size_t size = into->dense_count;
  constexpr size_t kSliceCounts = size_t{1} << 15;
  const size_t slices =
      std::min(count, std::max<size_t>(1, (size + kSliceCounts - 1) / kSliceCounts));
  std::vector<std::vector<std::pair<size_t, int64_t>>> carried(slices);
  const auto add_slice = [&](int k) {
    const size_t begin = size * static_cast<size_t>(k) / slices;
    const size_t end = size * (static_cast<size_t>(k) + 1) / slices;
    for (size_t p = 0; p < count; ++p) {
      const CodeTally& part = parts[p];
      if (part.dense == nullptr) continue;  // taken by *into
      add_dense_counts(into->dense.get(), part.dense.get(), begin, end, &carried[k]);
      if (part.dense_sums == nullptr) continue;
      const WeightUnits factor = power_of_ten(places - part.scale.places);
      for (size_t i = begin; i < end; ++i) into->dense_sums[i] += part.dense_sums[i] * factor;
    }
  };
  if (slices == 1)
    add_slice(0);
  else
    run_parallel(static_cast<int>(slices), add_slice);
  for (const auto& slice : carried)
    for (const auto& [at, n] : slice) into->carries[at] += n;
  for (size_t p = 0; p < count; ++p) add_maps(into, parts[p]);
}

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
  struct Entry {
    CellKey key;
    int64_t cases;
    WeightUnits sum;
  };
  std::vector<Entry> parted[kSharedShards];  // a map's entries by shard, as it is emptied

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

  // Empties table t's map into the run's, shard by shard.
  void flush(size_t t) {
    SharedSparse& shared = *rules->shared;
    std::vector<Entry> (&by_shard)[kSharedShards] = parted;
    for (std::vector<Entry>& entries : by_shard) entries.clear();
    tally->sparse[t].for_each([&](const CellKey& key, int64_t count, WeightUnits sum) {
      by_shard[CountMap::shard_of(key, kSharedShards)].push_back({key, count, sum});
    });
    for (size_t k = 0; k < kSharedShards; ++k) {
      if (by_shard[k].empty()) continue;
      SharedShard& shard = shared.shards[k];
      std::lock_guard hold(shard.lock);
      if (tally->scale.places > shard.places) {
        const WeightUnits factor = power_of_ten(tally->scale.places - shard.places);
        for (CountMap& map : shard.maps) map.rescale(factor);
        shard.places = tally->scale.places;
      }
      const WeightUnits factor = power_of_ten(shard.places - tally->scale.places);
      CountMap& into = shard.maps[t];
      for (const Entry& e : by_shard[k]) into.add(e.key, e.cases, e.sum * factor);
    }
    tally->sparse[t].clear();
    if (!is_total && !tally->flushed) {
      tally->flushed = true;
      ++shared.flushed_ranges;
    }
  }

  // Adds a case of table t at (row, column) and slot s.
  [[gnu::always_inline]] void add(const PlannedTable& table, size_t t, int64_t row,
                                  int64_t column, int s, WeightUnits units) {
    // Codes lie within 10^18 of each other: the differences cannot overflow.
    const uint64_t row_at = static_cast<uint64_t>(row - table.rows.low);
    const uint64_t column_at = static_cast<uint64_t>(column - table.columns.low);
    if ((row_at < table.row_count) & (column_at < table.column_count)) [[likely]] {
      const int64_t cell = static_cast<int64_t>(row_at) * table.column_count + column_at;
      const int64_t at = table.first + cell * table.slots + s;
      if (++tally->dense[static_cast<size_t>(at)] == 0) [[unlikely]]
        carry_count(tally, static_cast<size_t>(at));
      if constexpr (kFieldWeighted) tally->dense_sums[static_cast<size_t>(at)] += units;
    } else {
      tally->sparse[t].add({row, column, static_cast<uint32_t>(s)}, 1, units);
      if (tally->sparse[t].size() >= rules->sparse_limit) [[unlikely]] flush(t);
    }
  }

  // The weight of a record: false when the field is blank or not a number.
  [[gnu::always_inline]] bool weigh(const char* record, int length, WeightUnits* units) {
    FieldWeight weight;
    if (!read_field_weight(record, length, rules->weight_field, &weight)) return false;
    if (weight.places > tally->scale.places) [[unlikely]] rescale(tally, weight.places);
    *units = weight_units(weight, tally->scale.places);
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
    for (const CodeCondition& condition : r.conditions) {
      const int64_t tested = read_code(condition.field, record, length);
      if (tested == kBlankCode || !code_passes(condition.op, tested, condition.value)) {
        passes[0] = false;
        break;
      }
    }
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
    WeightUnits units = 0;
    if constexpr (kFieldWeighted) valid_weight = weigh(record, length, &units);
    const PlannedTable* const tables = r.tables.data();
    const size_t table_count = r.tables.size();
    for (size_t t = 0; t < table_count; ++t) {
      const PlannedTable& table = tables[t];
      const int64_t row = code[table.row];
      const int64_t column = code[table.column_code];
      if ((row == kBlankCode) | (column == kBlankCode)) [[unlikely]] {
        ++tally->missing[t];
        continue;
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
      add(table, t, row, column, table.weighted ? slot : 0, units);
    }
  }
};

// At most `count` codes of `range`, from a little below 0 upwards: where codes mostly are.
CodeRange window_of(CodeRange range, int64_t count) {
  if (range.size() <= count) return range;
  const int64_t low = std::max<int64_t>(range.low, -(count / 8));
  return {low, std::min<int64_t>(range.high, low + count - 1)};
}

// The codes of a table's fields met in a sample of the data, each list sorted: blank and
// missing codes left out.
struct SeenCodes {
  std::vector<int64_t> rows, columns;
};

// The most of `seen` (sorted, not empty) that `count` codes in a row take in, and the first
// of them.
size_t seen_within(const std::vector<int64_t>& seen, int64_t count, size_t* first) {
  size_t best = 0;
  *first = 0;
  for (size_t i = 0, j = 0; i < seen.size(); ++i) {
    while (j < seen.size() && seen[j] - seen[i] < count) ++j;
    if (j - i > best) best = j - i, *first = i;
  }
  return best;
}

// `count` codes of `range` (count <= its size) that take in the most of `seen` (sorted, not
// empty), the codes not met in the sample shared out a quarter below and the rest above.
CodeRange window_over(CodeRange range, const std::vector<int64_t>& seen, int64_t count) {
  size_t first = 0;
  const size_t taken = seen_within(seen, count, &first);
  const int64_t spare = count - (seen[first + taken - 1] - seen[first] + 1);
  const int64_t low =
      std::clamp<int64_t>(seen[first] - spare / 4, range.low, range.high - count + 1);
  return {low, low + count - 1};
}

// Whether every code of a table's fields can be counted densely in `counts` numbers (a one-way
// table's column range is the one code 0).
bool all_codes_fit(const PlannedTable& table, CodeRange rows, CodeRange columns, int64_t counts) {
  const int64_t cells = std::max<int64_t>(1, counts / table.slots);
  return rows.size() <= cells && columns.size() <= cells / rows.size();
}

// The windows of a table whose dense counts may hold `counts` numbers, placed where the codes
// of `seen` are (when it holds some of both fields), else by window_of.
void place_windows(PlannedTable* table, CodeRange rows, CodeRange columns, int64_t counts,
                   const SeenCodes& seen) {
  const int64_t cells = std::max<int64_t>(1, counts / table->slots);
  if (table->column < 0) {
    table->rows = all_codes_fit(*table, rows, columns, counts) || seen.rows.empty()
                      ? window_of(rows, cells)
                      : window_over(rows, seen.rows, cells);
    table->columns = {0, 0};
    return;
  }
  if (all_codes_fit(*table, rows, columns, counts)) {
    table->rows = rows;
    table->columns = columns;
    return;
  }
  if (!seen.rows.empty() && !seen.columns.empty()) {
    // The shape that takes in the most cases of the sample, row codes and column codes taken
    // as if apart: of the widths a quarter apart, the narrowest that does, then a quarter
    // wider where that takes in as many, for the codes the sample did not meet.
    size_t first = 0;
    const auto taken = [&](int64_t width) {
      const int64_t height = std::min<int64_t>(rows.size(), cells / width);
      return static_cast<double>(seen_within(seen.columns, width, &first)) *
             static_cast<double>(seen_within(seen.rows, height, &first));
    };
    const int64_t widest = std::min<int64_t>(columns.size(), cells);
    int64_t width = 1;
    double most = taken(1);
    for (int64_t w = 2; w <= widest; w = std::min(widest, w + std::max<int64_t>(1, w / 4))) {
      const double t = taken(w);
      if (t > most) most = t, width = w;
      if (w == widest) break;
    }
    const int64_t roomier = std::min(widest, width + width / 4 + 1);
    if (taken(roomier) >= most) width = roomier;
    const int64_t height = std::min<int64_t>(rows.size(), cells / width);
    width = std::min<int64_t>(columns.size(), cells / height);
    table->columns = window_over(columns, seen.columns, width);
    table->rows = window_over(rows, seen.rows, height);
    return;
  }
  const int64_t side = std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(double(cells))));
  if (columns.size() <= side) {
    table->columns = columns;
    table->rows = window_of(rows, cells / columns.size());
  } else if (rows.size() <= side) {
    table->rows = rows;
    table->columns = window_of(columns, cells / rows.size());
  } else {
    table->rows = window_of(rows, side);
    table->columns = window_of(columns, side);
  }
}

// The codes of the tables `sampled` met in the first records of a few pieces of a regular file
// spread over the part scanned. They only place the windows; nothing of them counts. A stream
// or compressed data has no sample, nor has a part too small to be split into ranges, whose one
// range has room for nearly every code.
std::vector<SeenCodes> sample_codes(const DataSource& source, const ScanOptions& options,
                                    const CodeRules& rules, const std::vector<char>& sampled) {
  std::vector<SeenCodes> seen(rules.tables.size());
  const int64_t begin = std::max<int64_t>(0, options.part.begin);
  const int64_t end = std::max(begin, std::min(source.size, options.part.limit));
  if (!is_regular_file(source) || is_compressed(source) || end - begin < options.min_range_bytes ||
      std::find(sampled.begin(), sampled.end(), 1) == sampled.end())
    return seen;
  constexpr int64_t kPieces = 8, kPieceBytes = 32 << 10;
  constexpr int kPieceRecords = 512;
  const int64_t pieces = std::clamp<int64_t>((end - begin) / kPieceBytes, 1, kPieces);
  std::vector<char> piece(kPieceBytes);
  int records = 0;  // of the piece
  const auto visit = [&](const char* record, int length) {
    if (++records > kPieceRecords) return;
    for (size_t t = 0; t < rules.tables.size(); ++t) {
      if (!sampled[t]) continue;
      const PlannedTable& table = rules.tables[t];
      const int64_t row = read_code(rules.fields[static_cast<size_t>(table.row)], record, length);
      if (row != kBlankCode) seen[t].rows.push_back(row);
      if (table.column < 0) continue;
      const int64_t column =
          read_code(rules.fields[static_cast<size_t>(table.column)], record, length);
      if (column != kBlankCode) seen[t].columns.push_back(column);
    }
  };
  for (int64_t k = 0; k < pieces; ++k) {
    const int64_t at = begin + (end - begin) / pieces * k;
    size_t filled = 0;
    while (filled < piece.size()) {
      const ssize_t n = read_source_at(source, piece.data() + filled, piece.size() - filled,
                                       at + static_cast<int64_t>(filled));
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    // The whole lines of the piece: those after its first line feed (unless it begins the
    // part) and up to its last.
    std::string_view text(piece.data(), filled);
    if (k > 0) {
      const size_t first = text.find('\n');
      text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
    }
    const size_t last = text.rfind('\n');
    text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
    records = 0;
    if (rules.lines) {
      WithoutLineFeed<decltype(visit)> lines{visit};
      scan_memory(text, lines, /*whole_lines=*/true);
    } else {
      scan_memory(text, visit);
    }
  }
  for (SeenCodes& codes : seen) {
    std::sort(codes.rows.begin(), codes.rows.end());
    std::sort(codes.columns.begin(), codes.columns.end());
  }
  return seen;
}

// A variable's written labels by code, for lookups by binary search.
std::vector<std::pair<int64_t, const std::string*>> labels_of(
    const TabulationSettings& settings, int variable) {
  std::vector<std::pair<int64_t, const std::string*>> labels;
  const LabelTable& table = settings.labels;
  for (int e = table.by_variable[variable].first_written; e >= 0; e = table.written[e].next)
    labels.emplace_back(table.written[e].code, &table.written[e].text);
  std::sort(labels.begin(), labels.end());
  return labels;
}

const std::string* label_in(const std::vector<std::pair<int64_t, const std::string*>>& labels,
                            int64_t code) {
  const auto at = std::lower_bound(labels.begin(), labels.end(), code,
                                   [](const auto& entry, int64_t c) { return entry.first < c; });
  return at != labels.end() && at->first == code ? at->second : nullptr;
}

// The counts of table t of the run, out of the run's tally and the shared map of the table.
TableCounts table_counts(const PlannedTable& plan, size_t t, const CodeTally& tally,
                         const SharedSparse& shared) {
  TableCounts out;
  out.missing = tally.missing[t];
  out.filtered = tally.filtered[t];
  out.invalid_weight = tally.invalid[t];
  std::vector<CellTally>& cells = out.cells;
  const int64_t columns = plan.columns.size();
  const bool sums = tally.dense_sums != nullptr;
  // The carries of the table's counts, in the order of the counts.
  std::vector<std::pair<size_t, int64_t>> carried;
  const size_t first = static_cast<size_t>(plan.first);
  const size_t end = first + static_cast<size_t>(plan.size());
  for (const auto& [at, count] : tally.carries)
    if (at >= first && at < end) carried.emplace_back(at, count);
  std::sort(carried.begin(), carried.end());
  size_t filled = 0;
  for (size_t at = first; at < end; ++at) filled += tally.dense[at] != 0;
  size_t mapped = tally.sparse[t].size();
  for (const SharedShard& shard : shared.shards) mapped += shard.maps[t].size();
  cells.reserve(filled + carried.size() + mapped);
  // Row by row, the counts of 0 passed over four at a time where no carry lies among them.
  size_t next = 0;
  const size_t span = static_cast<size_t>(columns) * static_cast<size_t>(plan.slots);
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
      const size_t column = plan.slots == 1 ? k : k / static_cast<size_t>(plan.slots);
      const size_t slot = plan.slots == 1 ? 0 : k % static_cast<size_t>(plan.slots);
      cells.push_back({row + plan.rows.low, static_cast<int64_t>(column) + plan.columns.low,
                       static_cast<uint8_t>(slot), count,
                       sums ? static_cast<WeightSum>(tally.dense_sums[at]) : WeightSum{0}});
    }
  }
  const size_t dense_cells = cells.size();
  const auto add_key = [&](const CellKey& key, int64_t count, WeightUnits sum) {
    cells.push_back({key.row, key.column, static_cast<uint8_t>(key.slot), count,
                     static_cast<WeightSum>(sum)});
  };
  tally.sparse[t].for_each(add_key);
  for (const SharedShard& shard : shared.shards) {
    const WeightUnits factor = power_of_ten(tally.scale.places - shard.places);
    shard.maps[t].for_each([&](const CellKey& key, int64_t count, WeightUnits sum) {
      add_key(key, count, sum * factor);
    });
  }
  // The dense cells are in order already; those of the maps are put in order and merged in,
  // a cell of both added into one.
  const auto before = [](const CellTally& a, const CellTally& b) {
    return std::tie(a.row, a.column, a.slot) < std::tie(b.row, b.column, b.slot);
  };
  std::sort(cells.begin() + static_cast<ptrdiff_t>(dense_cells), cells.end(), before);
  std::inplace_merge(cells.begin(), cells.begin() + static_cast<ptrdiff_t>(dense_cells),
                     cells.end(), before);
  size_t kept = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (kept > 0 && !before(cells[kept - 1], cells[i])) {
      cells[kept - 1].cases += cells[i].cases;
      cells[kept - 1].weight = static_cast<WeightSum>(
          static_cast<WeightUnits>(cells[kept - 1].weight) + static_cast<WeightUnits>(cells[i].weight));
    } else {
      cells[kept++] = cells[i];
    }
  }
  cells.resize(kept);
  return out;
}

// A row's, a column's or the whole table's count as it is added up from cells.
struct Margin {
  int64_t slot_cases[kWeightSlots] = {};
  WeightUnits sum = 0;
  void add(const CellTally& cell) {
    slot_cases[cell.slot] += cell.cases;
    sum += static_cast<WeightUnits>(cell.weight);
  }
  int64_t cases() const {
    int64_t total = 0;
    for (const int64_t c : slot_cases) total += c;
    return total;
  }
};

// How a count is weighted: by the weights section's slots, or by a weight field's sums in
// units of 10^-places.
struct Weighing {
  double weights[kWeightSlots];
  bool by_field = false;
  int places = 0;
  void fill(const Margin& margin, int64_t* cases, double* weighted, WeightSum* exact) const {
    *cases = margin.cases();
    *exact = static_cast<WeightSum>(margin.sum);
    *weighted = by_field ? decimal_to_double(*exact, places)
                         : weighted_count(margin.slot_cases, weights);
  }
};

// The rows' (or the columns') totals of `cells`, in increasing code order.
std::vector<CodeCount> margin(const std::vector<CellTally>& cells, bool by_row,
                              const Weighing& weighing,
                              const std::vector<std::pair<int64_t, const std::string*>>& labels) {
  std::vector<std::pair<int64_t, Margin>> sums;  // by code
  if (by_row) {
    // The cells are in row order.
    for (const CellTally& cell : cells) {
      if (sums.empty() || sums.back().first != cell.row) sums.push_back({cell.row, Margin()});
      sums.back().second.add(cell);
    }
  } else if (!cells.empty()) {
    const auto [low, high] = std::minmax_element(
        cells.begin(), cells.end(),
        [](const CellTally& a, const CellTally& b) { return a.column < b.column; });
    const uint64_t span = static_cast<uint64_t>(high->column - low->column);
    if (span < (uint64_t{1} << 20)) {
      // The columns' places in sums by their codes, where the codes lie close together.
      std::vector<int32_t> at(span + 1, -1);
      for (const CellTally& cell : cells) {
        int32_t& k = at[static_cast<size_t>(cell.column - low->column)];
        if (k < 0) {
          k = static_cast<int32_t>(sums.size());
          sums.push_back({cell.column, Margin()});
        }
        sums[static_cast<size_t>(k)].second.add(cell);
      }
    } else {
      std::vector<const CellTally*> by_column;
      by_column.reserve(cells.size());
      for (const CellTally& cell : cells) by_column.push_back(&cell);
      std::stable_sort(by_column.begin(), by_column.end(),
                       [](const CellTally* a, const CellTally* b) { return a->column < b->column; });
      for (const CellTally* cell : by_column) {
        if (sums.empty() || sums.back().first != cell->column)
          sums.push_back({cell->column, Margin()});
        sums.back().second.add(*cell);
      }
    }
    std::sort(sums.begin(), sums.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<CodeCount> out;
  out.reserve(sums.size());
  for (const auto& [code, sum] : sums) {
    CodeCount count;
    count.code = code;
    weighing.fill(sum, &count.cases, &count.weighted, &count.exact);
    count.label = label_in(labels, code);
    out.push_back(count);
  }
  return out;
}

CodeTable make_table(const TableRequest& request, const TableCounts& counts,
                     const Weighing& weighing, const TabulationSettings& settings) {
  CodeTable table;
  table.row = request.row;
  table.column = request.column;
  table.weighted = request.weighted || weighing.by_field;
  table.missing = counts.missing;
  table.filtered = counts.filtered;
  table.invalid_weight = counts.invalid_weight;
  if (weighing.by_field) table.weight_places = weighing.places;
  Margin all;
  for (const CellTally& cell : counts.cells) all.add(cell);
  weighing.fill(all, &table.counted, &table.weighted_total, &table.exact_total);
  table.records = table.counted + table.missing + table.filtered + table.invalid_weight;
  table.rows = margin(counts.cells, true, weighing, labels_of(settings, request.row.index));
  if (!request.column) return table;
  table.columns = margin(counts.cells, false, weighing, labels_of(settings, request.column->index));
  table.cells.reserve(counts.cells.size());
  for (size_t i = 0; i < counts.cells.size();) {
    const CellTally& first = counts.cells[i];
    if (!table.weighted) {
      // One slot a cell, of weight 1: the count is the case count.
      table.cells.push_back({first.row, first.column, first.cases,
                             static_cast<double>(first.cases), WeightSum{0}});
      ++i;
      continue;
    }
    Margin cell;
    for (; i < counts.cells.size() && counts.cells[i].row == first.row &&
           counts.cells[i].column == first.column;
         ++i)
      cell.add(counts.cells[i]);
    CellCount out;
    out.row = first.row;
    out.column = first.column;
    weighing.fill(cell, &out.cases, &out.weighted, &out.exact);
    table.cells.push_back(out);
  }
  return table;
}

double chi_square_p(double value, int64_t df) {
  return boost::math::gamma_q(static_cast<double>(df) / 2.0, std::max(0.0, value) / 2.0);
}

// Read from whole lines, a field wider than 18 columns may hold a number that 64 bits cannot:
// a table, a condition or the if line on one is an error.
void check_code_widths(const std::vector<TableRequest>& requests,
                       const std::vector<CaseCondition>& conditions,
                       const TabulationSettings& settings, bool lines) {
  if (!lines) return;
  const auto check = [&](const std::string& name, int first, int last) {
    if (last - first + 1 > kMaxCodeColumns) throw field_too_wide(name, last - first + 1);
  };
  for (const TableRequest& request : requests) {
    check(request.row.name, request.row.first_column, request.row.last_column);
    if (request.column)
      check(request.column->name, request.column->first_column, request.column->last_column);
  }
  for (const CaseCondition& condition : conditions) {
    const VariableDef& def = settings.variables[condition.variable];
    check(def.name, def.first_column, def.last_column);
  }
  if (settings.filter.active && settings.filter.variable >= 0) {
    const VariableDef& def = settings.variables[settings.filter.variable];
    check(def.name, def.first_column, def.last_column);
  }
}

// Returns true when the data ended at a Ctrl-Z.
template <bool kFieldWeighted, bool kSingle>
bool scan_counts(DataSource* source, std::vector<ScanRange> plan, const ScanOptions& options,
                 CodeRules* rules, size_t table_count, CodeTally* total, SharedSparse* shared) {
  rules->shared = shared;
  for (;;) {
    // The ranges' dense counts are allocated here, one after another, and zeroed by each
    // range's thread, so that their pages are first touched side by side. The run's own tally
    // takes those of the first range; the others, freed once added, are memory at hand for the
    // tables made of the counts, which would otherwise come as fresh pages, each a fault to
    // clear. A stream's own tally is sized when it is first counted into.
    *total = CodeTally();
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
    const bool at_ctrl_z = scan_plan(
        source, plan, options,
        [&](CodeTally* part) {
          const size_t k = part == total ? plan.size() : next_share++;
          if (k < plan.size())
            size_tally(*rules, part, std::move(rooms[k]), std::move(sums_rooms[k]));
          else if (part->dense == nullptr)
            size_tally(*rules, part);
          CodeCounter<kFieldWeighted, kSingle> counter{
              rules, part, part == total, std::vector<int64_t>(rules->fields.size() + 1), {}, {}};
          if constexpr (kSingle) counter.prepare_single();
          return counter;
        },
        total);
    // A range after the one in which the data ended (at a Ctrl-Z) is not counted, but what it
    // emptied into the shared maps cannot be told apart: then the file is counted again as
    // one range, which ends where the data does.
    if (total->dense == nullptr) size_tally(*rules, total);
    if (shared->flushed_ranges == total->flushed_added) return at_ctrl_z;
    ScanOptions serial = options;
    serial.threads = 1;
    plan = plan_scan(*source, serial);
  }
}

}  // namespace

void add_counts(RunCounts* into, const RunCounts& from) {
  if (into->tables.empty()) into->tables.resize(from.tables.size());
  const int places = std::max(into->scale.places, from.scale.places);
  const WeightUnits into_factor = power_of_ten(places - into->scale.places);
  const WeightUnits from_factor = power_of_ten(places - from.scale.places);
  into->scale.places = places;
  for (size_t t = 0; t < from.tables.size(); ++t) {
    TableCounts& a = into->tables[t];
    const TableCounts& b = from.tables[t];
    a.missing += b.missing;
    a.filtered += b.filtered;
    a.invalid_weight += b.invalid_weight;
    a.outside += b.outside;
    std::vector<CellTally> cells;
    cells.reserve(a.cells.size() + b.cells.size());
    const auto key = [](const CellTally& c) { return std::tie(c.row, c.column, c.slot); };
    size_t i = 0, j = 0;
    while (i < a.cells.size() || j < b.cells.size()) {
      const bool take_a =
          j == b.cells.size() || (i < a.cells.size() && key(a.cells[i]) <= key(b.cells[j]));
      const bool take_b =
          i == a.cells.size() || (j < b.cells.size() && key(b.cells[j]) <= key(a.cells[i]));
      CellTally cell = take_a ? a.cells[i] : b.cells[j];
      WeightUnits sum = take_a ? static_cast<WeightUnits>(a.cells[i].weight) * into_factor : 0;
      if (take_a && take_b) cell.cases += b.cells[j].cases;
      if (take_b) sum += static_cast<WeightUnits>(b.cells[j].weight) * from_factor;
      cell.weight = static_cast<WeightSum>(sum);
      cells.push_back(cell);
      i += take_a;
      j += take_b;
    }
    a.cells = std::move(cells);
  }
}

RunCounts count_run(const CountPlan& count_plan, const TabulationSettings& settings,
                    DataSource* source, const ScanOptions& options) {
  if (counts_classic_codes(count_plan))
    return count_classic_codes(count_plan, settings, source, options);
  const std::vector<TableRequest>& requests = count_plan.tables;
  const std::vector<CaseCondition>& conditions = count_plan.conditions;
  const WeightField* weight_field =
      count_plan.weight_field ? &*count_plan.weight_field : nullptr;
  const CodeCountBudget& budget = count_plan.budget;
  CodeRules rules;
  const bool lines = options.whole_lines;
  rules.lines = lines;
  check_code_widths(requests, conditions, settings, lines);
  rules.fields.reserve(2 * requests.size());  // the fields' tables are kept by address
  rules.field_tables.reserve(2 * requests.size());
  std::vector<int> indices;
  const auto field_of = [&](const TableVariable& variable) {
    return field_index(
        variable, &indices, &rules.fields, &rules.field_tables,
        [&](const TableVariable& v, std::vector<int16_t>* table, CodeField* field) {
          make_code_field(v.first_column, v.last_column, lines, v.index, settings, table, field);
        });
  };
  const CaseFilter& filter = settings.filter;
  for (const TableRequest& request : requests) {
    PlannedTable table;
    table.row = field_of(request.row);
    if (request.column) table.column = field_of(*request.column);
    table.test = !filter.active ? 0 : request.column ? 2 : 1;
    table.weighted = request.weighted;
    table.slots = request.weighted ? kWeightSlots : 1;
    rules.tables.push_back(table);
    if (request.weighted && !rules.weighted) {
      rules.weighted = true;
      make_code_field(request.weight_first_column, request.weight_last_column, lines,
                      /*variable=*/-1, settings, &rules.weight_table, &rules.weight);
    }
    if (filter.active && !rules.filtered) {
      rules.filtered = true;
      make_code_field(request.filter_first_column, request.filter_last_column, lines,
                      /*variable=*/-1, settings, &rules.filter_table, &rules.filter);
      rules.filter_op = filter.op;
      rules.filter_value = lines ? filter.wide_value : int64_t{filter.value};
    }
  }
  if (weight_field != nullptr) {
    rules.field_weighted = true;
    rules.weight_field = *weight_field;
  }
  rules.conditions.resize(conditions.size());
  for (size_t i = 0; i < conditions.size(); ++i) {
    const CaseCondition& condition = conditions[i];
    const VariableDef& def = settings.variables[condition.variable];
    CodeCondition& rule = rules.conditions[i];
    make_code_field(def.first_column, def.last_column, lines, condition.variable, settings,
                    &rule.table, &rule.field);
    rule.op = condition.op;
    rule.value = lines ? condition.wide_value : int64_t{condition.value};
  }

  detect_compression(source);
  std::vector<ScanRange> plan = plan_scan(*source, options);
  const int64_t ranges = std::max<int64_t>(1, static_cast<int64_t>(plan.size()));
  const int64_t tables = static_cast<int64_t>(requests.size());
  int64_t sparse_slots = kMinSparseSlots;
  while (sparse_slots * 2 * kSparseSlotBytes <= budget.sparse_bytes / ranges / tables)
    sparse_slots *= 2;
  rules.sparse_limit = static_cast<size_t>(sparse_slots / 2 - 1);
  const int64_t count_bytes = int64_t{sizeof(uint16_t)} +
                              (rules.field_weighted ? int64_t{sizeof(WeightUnits)} : 0);
  const int64_t share =
      std::max<int64_t>(kMinDenseCounts, budget.dense_bytes / ranges / count_bytes / tables);
  // A sample of the data places the windows of the tables whose codes cannot all be dense.
  std::vector<CodeRange> row_ranges(requests.size()), column_ranges(requests.size());
  std::vector<char> sampled(requests.size());
  for (size_t t = 0; t < requests.size(); ++t) {
    table_code_ranges(requests[t], lines, &row_ranges[t], &column_ranges[t]);
    sampled[t] = !all_codes_fit(rules.tables[t], row_ranges[t], column_ranges[t], share);
  }
  const std::vector<SeenCodes> seen = sample_codes(*source, options, rules, sampled);
  for (size_t t = 0; t < requests.size(); ++t) {
    PlannedTable& table = rules.tables[t];
    place_windows(&table, row_ranges[t], column_ranges[t], share, seen[t]);
    table.row_count = static_cast<uint32_t>(table.rows.size());
    table.column_count = static_cast<uint32_t>(table.columns.size());
    table.column_code = static_cast<size_t>(table.column < 0 ? rules.fields.size()
                                                             : static_cast<size_t>(table.column));
    table.first = rules.dense_size;
    rules.dense_size += table.size();
  }

  for (const CodeField& field : rules.fields) {
    rules.readers.push_back(field.reader);
    rules.last_column = std::max(rules.last_column, field.reader.last);
    rules.all_looked_up = rules.all_looked_up && field.reader.table != nullptr;
  }
  CodeTally total;
  SharedSparse shared;
  const bool single = requests.size() == 1 && rules.conditions.empty() && !rules.filtered &&
                      !rules.weighted;
  const size_t count = requests.size();
  RunCounts counts;
  if (rules.field_weighted && single)
    counts.ended_at_ctrl_z = scan_counts<true, true>(source, std::move(plan), options, &rules,
                                                     count, &total, &shared);
  else if (rules.field_weighted)
    counts.ended_at_ctrl_z = scan_counts<true, false>(source, std::move(plan), options, &rules,
                                                      count, &total, &shared);
  else if (single)
    counts.ended_at_ctrl_z = scan_counts<false, true>(source, std::move(plan), options, &rules,
                                                      count, &total, &shared);
  else
    counts.ended_at_ctrl_z = scan_counts<false, false>(source, std::move(plan), options, &rules,
                                                       count, &total, &shared);
  for (const SharedShard& shard : shared.shards)
    if (shard.places > total.scale.places) rescale(&total, shard.places);
  counts.scale = total.scale;
  for (size_t t = 0; t < requests.size(); ++t)
    counts.tables.push_back(table_counts(rules.tables[t], t, total, shared));
  return counts;
}

std::vector<CodeTable> make_code_tables(const std::vector<TableRequest>& requests,
                                        const TabulationSettings& settings,
                                        const RunCounts& counts, const WeightField* weight_field) {
  std::vector<CodeTable> tables;
  for (size_t t = 0; t < requests.size(); ++t) {
    const TableCounts& table = counts.tables[t];
    int64_t cases = 0;
    for (const CellTally& cell : table.cells) cases += cell.cases;
    if (weight_field != nullptr && !sums_stay_exact(*weight_field, counts.scale.places, cases))
      throw weight_sums_too_large(weight_field->name);
    Weighing weighing;
    slot_weights(settings, requests[t].weighted, weighing.weights);
    weighing.by_field = weight_field != nullptr;
    weighing.places = counts.scale.places;
    tables.push_back(make_table(requests[t], table, weighing, settings));
  }
  return tables;
}

std::vector<CodeTable> count_code_tables(const std::vector<TableRequest>& requests,
                                         const std::vector<CaseCondition>& conditions,
                                         const TabulationSettings& settings, DataSource* source,
                                         const ScanOptions& options,
                                         const CodeCountBudget& budget) {
  CountPlan plan;
  plan.tables = requests;
  plan.conditions = conditions;
  plan.budget = budget;
  return make_code_tables(requests, settings, count_run(plan, settings, source, options));
}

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
      tally->out_of_range += cell.cases;
      continue;
    }
    const int at = static_cast<int>(two_way ? cell.row * kTwoWayCodes + cell.column : cell.row);
    tally->cases[at][cell.slot] += cell.cases;
    if (sums != nullptr)
      sums->sums[at] = static_cast<WeightSum>(static_cast<WeightUnits>(sums->sums[at]) +
                                              static_cast<WeightUnits>(cell.weight));
  }
}

TableStatistics two_way_statistics(const CodeTable& table) {
  TableStatistics s;
  s.from_weighted = table.weighted;
  const auto value = [&](double weighted, int64_t cases) {
    return table.weighted ? weighted : static_cast<double>(cases);
  };
  if (table.cells.empty()) return s;
  // The rows and columns with a non-zero total, their codes in increasing order. (A weighted
  // total is 0 when every weight of its cases is, or when their weights cancel out.)
  std::vector<double> row_totals, column_totals;
  std::vector<int64_t> row_codes, column_codes;
  for (const CodeCount& r : table.rows) {
    if (value(r.weighted, r.cases) == 0) continue;
    row_totals.push_back(value(r.weighted, r.cases));
    row_codes.push_back(r.code);
  }
  for (const CodeCount& c : table.columns) {
    if (value(c.weighted, c.cases) == 0) continue;
    column_totals.push_back(value(c.weighted, c.cases));
    column_codes.push_back(c.code);
  }
  const double n = value(table.weighted_total, table.counted);
  const size_t rows = row_totals.size(), columns = column_totals.size();
  if (rows == 0 || columns == 0 || n == 0) return s;
  // The expected count of a cell is its row total times its column total over the whole: the
  // smallest is that of the smallest totals, and in each row the cells below 5 are those of the
  // smallest column totals.
  s.has_expected = true;
  std::vector<double> sorted_columns = column_totals;
  std::sort(sorted_columns.begin(), sorted_columns.end());
  const double min_row = *std::min_element(row_totals.begin(), row_totals.end());
  s.min_expected = min_row * sorted_columns.front() / n;
  for (const double r : row_totals) {
    const auto below = std::partition_point(sorted_columns.begin(), sorted_columns.end(),
                                            [&](double c) { return r * c / n < 5.0; });
    s.expected_below_5 += below - sorted_columns.begin();
  }
  if (rows < 2 || columns < 2) return s;
  s.has_df = true;
  s.df = static_cast<int64_t>(rows - 1) * static_cast<int64_t>(columns - 1);
  // The index of a code among the totals, or npos when its total is 0.
  const auto index_of = [](const std::vector<int64_t>& codes, int64_t code) {
    const auto at = std::lower_bound(codes.begin(), codes.end(), code);
    return at != codes.end() && *at == code ? static_cast<size_t>(at - codes.begin())
                                            : std::string::npos;
  };
  // The cells that hold something, in the rows and columns counted.
  struct Filled {
    size_t row, column;
    double observed;
  };
  std::vector<Filled> filled;
  filled.reserve(table.cells.size());
  // The cells are in row order: their rows' places are found by walking the row codes.
  size_t row_at = 0;
  for (const CellCount& cell : table.cells) {
    while (row_at < row_codes.size() && row_codes[row_at] < cell.row) ++row_at;
    const size_t i = row_at < row_codes.size() && row_codes[row_at] == cell.row
                         ? row_at
                         : std::string::npos;
    const size_t j = index_of(column_codes, cell.column);
    const double observed = value(cell.weighted, cell.cases);
    if (i != std::string::npos && j != std::string::npos && observed != 0)
      filled.push_back({i, j, observed});
  }
  double pearson = 0, likelihood = 0, expected_of_filled = 0;
  for (const Filled& cell : filled) {
    const double expected = row_totals[cell.row] * column_totals[cell.column] / n;
    pearson += (cell.observed - expected) * (cell.observed - expected) / expected;
    likelihood += cell.observed * std::log(cell.observed / expected);
    expected_of_filled += expected;
  }
  // An empty cell adds its expected count: all of them together, the whole less the cells
  // that hold cases, unless there are few enough to add one by one.
  if (static_cast<double>(rows) * static_cast<double>(columns) <= 4e6) {
    size_t at = 0;
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < columns; ++j) {
        if (at < filled.size() && filled[at].row == i && filled[at].column == j) {
          ++at;
          continue;
        }
        pearson += row_totals[i] * column_totals[j] / n;
      }
  } else {
    pearson += std::max(0.0, n - expected_of_filled);
  }
  s.chi_square = pearson;
  s.likelihood_ratio = std::max(0.0, 2.0 * likelihood);
  s.chi_square_p = chi_square_p(s.chi_square, s.df);
  s.likelihood_ratio_p = chi_square_p(s.likelihood_ratio, s.df);
  const double smaller = static_cast<double>(std::min(rows, columns) - 1);
  s.cramers_v = std::sqrt(s.chi_square / (n * smaller));
  return s;
}

void rows_and_columns_with_cases(const TableCounts& counts, int64_t* rows, int64_t* columns) {
  // The cells are in row order; their column codes are put in order to be told apart.
  std::vector<decltype(CellTally::column)> codes;
  codes.reserve(counts.cells.size());
  *rows = 0;
  for (size_t i = 0; i < counts.cells.size(); ++i) {
    if (i == 0 || counts.cells[i].row != counts.cells[i - 1].row) ++*rows;
    codes.push_back(counts.cells[i].column);
  }
  std::sort(codes.begin(), codes.end());
  *columns = std::unique(codes.begin(), codes.end()) - codes.begin();
}

}  // namespace keldo
