// The classic reports: the one-way frequency table and the two-way cross-tabulation, printed
// with tabs and printf conversions in the layouts analysts' archives hold, byte for byte.
// Labels and names are printed in upper case. The renderers only print what the table values
// hold.
#ifndef KELDO_REPORT_CLASSIC_H_
#define KELDO_REPORT_CLASSIC_H_

#include <cstdint>
#include <cstdio>

#include "classic_model.h"

namespace keldo {

// The one-way report: title, header, a row per code shown, the rule and the total. The plain
// layout for a variable without labels, the labelled layout otherwise.
void print_one_way(FILE* out, const OneWayTable& table);

// The two-way report: the title, then the body (print_two_way).
void print_two_way_report(FILE* out, const TwoWayTable& table);

// The body of a two-way report: header, two lines per shown row (counts and the row total,
// then column percentages), rules and the footer with the column totals and the cases.
void print_two_way(FILE* out, const TwoWayTable& table);

// Writes "--------" count + 1 times and then "|".
void print_rule(FILE* out, int count);

// The note on standard error about cases that passed every test but have no row or cell in a
// table whose codes end at `last_code`; nothing when there are none. `out` is flushed first.
// In option mode the note is one "keldo: note: " line.
void print_out_of_range_note(FILE* out, FILE* err, int64_t cases, int last_code,
                             bool option_mode = false);

}  // namespace keldo

#endif  // KELDO_REPORT_CLASSIC_H_
