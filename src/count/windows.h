// Where a table's window of dense counts lies among the codes its fields can yield: all of
// them where they fit, else placed over the codes met in a sample of the data.
#ifndef KELDO_WINDOWS_H_
#define KELDO_WINDOWS_H_

#include <cstdint>
#include <vector>

#include "count.h"
#include "count_rules.h"
#include "scan.h"
#include "source.h"

namespace keldo {

// The codes of a table's fields met in a sample of the data, each list sorted: blank and
// missing codes left out.
struct SeenCodes {
  std::vector<int64_t> rows, columns;
};

// Whether every code of a table's fields can be counted densely in `counts` numbers (a one-way
// table's column range is the one code 0).
bool all_codes_fit(const PlannedTable& table, CodeRange rows, CodeRange columns, int64_t counts);

// The windows of a table whose dense counts may hold `counts` numbers, placed where the codes
// of `seen` are (when it holds some of both fields), else from a little below 0 upwards.
void place_windows(PlannedTable* table, CodeRange rows, CodeRange columns, int64_t counts,
                   const SeenCodes& seen);

// The codes of the tables `sampled` met in the first records of a few pieces of a regular file
// spread over the part scanned. They only place the windows; nothing of them counts. A stream
// or compressed data has no sample, nor has a part too small to be split into ranges, whose one
// range has room for nearly every code.
std::vector<SeenCodes> sample_codes(const DataSource& source, const ScanOptions& options,
                                    const CodeRules& rules, const std::vector<char>& sampled);

}  // namespace keldo

#endif  // KELDO_WINDOWS_H_
