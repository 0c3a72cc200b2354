// The counts of one scanning range of a count of every code (CodeTally), and the cells of a
// table made from the run's: its dense counts, their carries and the maps of the cases outside
// its window, in order.
#ifndef KELDO_CODE_TALLY_H_
#define KELDO_CODE_TALLY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "count.h"
#include "count_map.h"
#include "count_rules.h"
#include "weight_field.h"

namespace keldo {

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
  // The run's own tally: the run's shared maps, into which the ranges' maps are added.
  SharedSparse* shared = nullptr;
  bool flushed = false;     // a map of this range was emptied into the shared maps
  int flushed_added = 0;    // of the tallies added into this one, those flushed
};

// Puts every sum of `tally` into units of 10^-places (places >= its own).
void rescale(CodeTally* tally, int places);

// Adds the cases of `map`, table t's with its sums in units of 10^-places, into the run's
// shared maps, a shard at a time under the shard's lock (taken in order of shard). `slots` is
// room to reuse.
void add_to_shared(const CountMap& map, size_t t, int places, SharedSparse* shared,
                   std::vector<uint32_t>* slots);

// Adds parts[0, count) into *into, in order: what the scan adds the ranges' tallies with.
void add_tallies(CodeTally* into, CodeTally* parts, size_t count);

// The counts of table t of the run, out of the run's tally and the shared maps of the table,
// which are emptied.
TableCounts table_counts(const PlannedTable& plan, size_t t, const CodeTally& tally,
                         SharedSparse* shared);

}  // namespace keldo

#endif  // KELDO_CODE_TALLY_H_
