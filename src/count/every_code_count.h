// The count of every code: each scanning range counts into dense windows of 16-bit counts (what
// they carry past 65535 kept beside them) and a hash map of the cases outside them, emptied into
// the run's shared maps as it fills; the ranges are added in file order.
#ifndef KELDO_EVERY_CODE_COUNT_H_
#define KELDO_EVERY_CODE_COUNT_H_

#include <vector>

#include "count.h"
#include "count_rules.h"
#include "scan.h"
#include "source.h"

namespace keldo {

// Counts every record of `source` by `rules` (their windows placed) over the ranges of `plan`.
// Does not close the source.
RunCounts count_every_code(CodeRules* rules, std::vector<ScanRange> plan, DataSource* source,
                           const ScanOptions& options);

}  // namespace keldo

#endif  // KELDO_EVERY_CODE_COUNT_H_
