// The counters of a plan whose reports show only the classic codes (0..99 for a one-way table,
// 0..19 by 0..19 for a two-way one) and that no weight field weights: every table's counts fit
// a small array of exact counts, with the cases of other codes counted together. count_run
// chooses them; nothing else counts with them.
#ifndef KELDO_CLASSIC_COUNT_H_
#define KELDO_CLASSIC_COUNT_H_

#include "count.h"

namespace keldo {

// Whether count_run counts `plan` with count_classic_codes.
bool counts_classic_codes(const CountPlan& plan);

// The counts of `plan`'s tables over `source`: a table with neither conditions nor weighting
// beside others by the counter of one table, several tables (or -i conditions) in one pass by
// the batched counter. Does not close the source.
RunCounts count_classic_codes(const CountPlan& plan, const TabulationSettings& settings,
                              DataSource* source, const ScanOptions& options);

}  // namespace keldo

#endif  // KELDO_CLASSIC_COUNT_H_
