// A hash map of exact counts by cell and weighting slot, with open addressing: the cases of a
// table's codes outside its window of dense counts.
#ifndef KELDO_COUNT_MAP_H_
#define KELDO_COUNT_MAP_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "weight_field.h"

namespace keldo {

// A cell and weighting slot: its row and column codes (a one-way table's column code is 0), and
// its layer and slot together (see PlannedTable::rest_of).
struct CellKey {
  int64_t row = 0;
  int64_t column = 0;
  uint64_t rest = 0;
  bool operator==(const CellKey&) const = default;
};

inline uint64_t hash_of(const CellKey& key) {
  const uint64_t h = (static_cast<uint64_t>(key.row) * 0x9E3779B97F4A7C15ULL) ^
                     (static_cast<uint64_t>(key.column) + 0x632BE59BD9B4E019ULL + key.rest * 0x94D049BB133111EBULL);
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
  // Visits the keys shard by shard among `count` shards (at most kMostShards), each shard's in
  // the order of the map: visit(shard, key, count, sum). `slots` is room the visit may reuse.
  static constexpr size_t kMostShards = 64;
  template <class Visit>
  void for_each_by_shard(size_t count, std::vector<uint32_t>* slots, Visit visit) const {
    size_t starts[kMostShards + 1] = {};
    for (size_t i = 0; i < keys_.size(); ++i)
      if (used_slot_[i]) ++starts[shard_of(keys_[i], count) + 1];
    for (size_t k = 0; k < count; ++k) starts[k + 1] += starts[k];
    slots->resize(used_);
    size_t next[kMostShards];
    std::copy(starts, starts + count, next);
    for (size_t i = 0; i < keys_.size(); ++i)
      if (used_slot_[i]) (*slots)[next[shard_of(keys_[i], count)]++] = static_cast<uint32_t>(i);
    for (size_t k = 0; k < count; ++k)
      for (size_t at = starts[k]; at < starts[k + 1]; ++at) {
        const size_t i = (*slots)[at];
        visit(k, keys_[i], cases_[i], sums_.empty() ? WeightUnits{0} : sums_[i]);
      }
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

}  // namespace keldo

#endif  // KELDO_COUNT_MAP_H_
