// The statistics of a two-way table in the JSON report: the tests of independence, Cramer's V,
// the expected counts and, with replicate weights, the design-based tests.
#ifndef KELDO_JSON_STATISTICS_H_
#define KELDO_JSON_STATISTICS_H_

#include <string>

#include "replicate_report.h"
#include "report_model.h"

namespace keldo {

// Appends the "statistics" object of a two-way table, the Rao-Scott tests of `errors` in it
// when given.
void append_json_statistics(std::string* out, const TableStatistics& s,
                            const TableErrors* errors = nullptr);

}  // namespace keldo

#endif  // KELDO_JSON_STATISTICS_H_
