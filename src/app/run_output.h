// What a run writes to its output: the report of its counts in the command line's format, or a
// text alone (a partial, the list of variables, a parameter file, the version), each ended by a
// flush that throws the error of any write of it that failed.
#ifndef KELDO_RUN_OUTPUT_H_
#define KELDO_RUN_OUTPUT_H_

#include <string_view>
#include <vector>

#include "command_line.h"
#include "count.h"
#include "driver.h"
#include "report_model.h"
#include "settings.h"
#include "tables.h"
#include "weight_field.h"

namespace keldo {

// Prints `text` alone and ends the run with `status`.
int print_only(const RunStreams& streams, std::string_view text, int status);

// The report of a run's counts, in the command line's format. The counts are emptied once the
// report model is made of them, so that a table of many cells is not held twice while it is
// written.
void print_report(const RunStreams& streams, const CommandLine& command_line,
                  const ReportNames& names, const TabulationSettings& settings,
                  const std::vector<TableRequest>& requests, bool weighted,
                  const WeightField* by_field, RunCounts* run_counts);

}  // namespace keldo

#endif  // KELDO_RUN_OUTPUT_H_
