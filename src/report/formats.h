// The report formats of option mode, one row each: the option parser reads their names, --help
// their lines, and the driver renders a run's report model with the row's function. A new format
// is one renderer and one row here.
#ifndef KELDO_FORMATS_H_
#define KELDO_FORMATS_H_

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "count.h"
#include "report_model.h"
#include "report_pretty.h"
#include "tables.h"

namespace keldo {

// Where and how a report is written.
struct ReportOutput {
  FILE* out = stdout;
  FILE* err = stderr;   // the notes
  bool quiet = false;   // no notes
  bool option_mode = false;  // the notes in the form of option mode
  PrettyPercents percents;
  int width = 0;  // the most characters of a pretty line, where labels can wrap; 0: no limit
};

struct ReportFormat {
  std::string_view name;  // as --output-format=NAME takes it
  // The option of its own, --NAME, when the format has one: what its line in --help says after
  // "the same as --output-format=NAME" ("" for nothing more); no option where null.
  const char* shorthand_help = nullptr;
  // The classic reports: records of 256 characters, and only the classic codes shown.
  bool classic_layout = false;
  // Throws before the report is made when the run's counts cannot be laid out; or none.
  void (*check)(const std::vector<TableRequest>& tables, const RunCounts& counts) = nullptr;
  // Writes the report and its notes.
  void (*render)(const ReportOutput& output, const CodeReport& report) = nullptr;
  // Not text: written to a file or a pipe only, never to a terminal.
  bool binary = false;
};

// Every format: the classic one (classic mode's) first, then the pretty one (option mode's
// default).
std::span<const ReportFormat> report_formats();

// The format named `name`; null when there is none.
const ReportFormat* find_report_format(std::string_view name);

// "classic, pretty, csv, tsv, json, html or xlsx".
std::string report_format_names();

// The note of a table weighted by a field: its cases whose weight was blank or not a number.
void print_invalid_weight_note(FILE* out, FILE* err, int64_t cases, const std::string& table,
                               const std::string& weight_field);

}  // namespace keldo

#endif  // KELDO_FORMATS_H_
