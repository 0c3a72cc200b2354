// The tallies of the ranges of a scan of every code, added into the run's: their dense counts
// side by side, their maps into the run's shared ones.
#include "code_tally.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "scan.h"

namespace keldo {
// Adds the cases of `map`, table t's with its sums in units of 10^-places, into the run's
// shared maps, a shard at a time under the shard's lock (taken in order of shard). `slots` is
// room to reuse.
void add_to_shared(const CountMap& map, size_t t, int places, SharedSparse* shared,
                   std::vector<uint32_t>* slots) {
  SharedShard* locked = nullptr;
  std::unique_lock<std::mutex> hold;
  WeightUnits factor = 1;
  map.for_each_by_shard(kSharedShards, slots,
                        [&](size_t k, const CellKey& key, int64_t count, WeightUnits sum) {
    if (locked != &shared->shards[k]) {
      if (hold.owns_lock()) hold.unlock();
      locked = &shared->shards[k];
      hold = std::unique_lock<std::mutex>(locked->lock);
      if (places > locked->places) {
        const WeightUnits up = power_of_ten(places - locked->places);
        for (CountMap& into : locked->maps) into.rescale(up);
        locked->places = places;
      }
      factor = power_of_ten(locked->places - places);
    }
    locked->maps[t].add(key, count, sum * factor);
  });
}

// Puts every sum of `tally` into units of 10^-places (places >= its own).
void rescale(CodeTally* tally, int places) {
  const WeightUnits factor = power_of_ten(places - tally->scale.places);
  if (tally->dense_sums != nullptr)
    for (size_t i = 0; i < tally->dense_count; ++i) tally->dense_sums[i] *= factor;
  for (CountMap& map : tally->sparse) map.rescale(factor);
  tally->scale.places = places;
}

namespace {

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

// Adds all of `from` but its dense counts and sums, which are in units of `into`'s already;
// its maps go into the run's shared ones, where `into` has them, and are freed.
void add_maps(CodeTally* into, CodeTally* part, std::vector<uint32_t>* slots) {
  const CodeTally& from = *part;
  if (from.flushed) ++into->flushed_added;
  const WeightUnits factor = power_of_ten(into->scale.places - from.scale.places);
  for (const auto& [at, count] : from.carries) into->carries[at] += count;
  for (size_t t = 0; t < from.sparse.size(); ++t) {
    if (into->shared != nullptr) {
      add_to_shared(from.sparse[t], t, from.scale.places, into->shared, slots);
    } else {
      CountMap& map = into->sparse[t];
      from.sparse[t].for_each([&](const CellKey& key, int64_t count, WeightUnits sum) {
        map.add(key, count, sum * factor);
      });
    }
    part->sparse[t] = CountMap();
    into->missing[t] += from.missing[t];
    into->filtered[t] += from.filtered[t];
    into->invalid[t] += from.invalid[t];
  }
}

}  // namespace

// Found by the scan through the tally's type.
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
  std::vector<uint32_t> slots;
  for (size_t p = 0; p < count; ++p) add_maps(into, &parts[p], &slots);
}

}  // namespace keldo
