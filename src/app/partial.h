// Partial documents: the exact counts of one run over part of the data (a byte range of a file,
// a file, a stream), written by --partial and added up by --merge into the report that one run
// over all of the data prints, byte for byte. A document is a JSON text in ASCII whose members
// are described in the manual page (PARTIAL DOCUMENTS). It holds the whole parameter file, so
// that the merge reads no file but the partials; the settings that counting depends on, so
// that partials of different runs are told apart; what data it covers; and the counts of every
// table by cell and weighting slot. It ends in a checksum of everything before it: a damaged
// partial is an error, never a wrong total.
//
// The format number (`keldo_partial`) changes whenever a member changes its meaning or one is
// added that a reader must understand; members added that a reader may pass over keep it.
// This reader reads exactly the formats it knows.
#ifndef KELDO_PARTIAL_H_
#define KELDO_PARTIAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report_model.h"
#include "command_line.h"
#include "settings.h"
#include "tables.h"
#include "weight_field.h"

namespace keldo {

constexpr int kPartialFormat = 1;

// What data a partial counted.
struct PartialData {
  std::string name;  // the data file as a report names it; "-" standard input
  // Made with --range: the lines that begin in bytes [begin, end) of a regular file of `size`
  // bytes (begin <= end <= size). Otherwise a whole file or stream.
  bool is_range = false;
  int64_t size = 0, begin = 0, end = 0;
  bool ended_at_ctrl_z = false;  // the data ended at a Ctrl-Z: nothing after it counts
};

// The settings that counting depends on, each by name ("tables", "if line", ...) and in words.
// Two runs whose settings are equal count the same data into the same tables.
using CountingSettings = std::vector<std::pair<std::string, std::string>>;

struct PartialDocument {
  int format = kPartialFormat;
  std::string keldo_version;    // of the program that wrote it
  std::string parameter_file;   // as given
  std::string parameter_text;   // every byte of the parameter file
  std::vector<TableSpec> tables;        // as the command line gave them
  std::vector<std::string> conditions;  // those of -i, as given
  std::vector<std::string> missing_values;  // those of --missing, as given
  std::vector<std::string> code_groups;     // those of --group, as given
  bool include_missing = false;             // --include-missing
  bool weighted = false;                // by the weights section, chosen or answered
  // A file of several record types: the code of the type counted (--unit, or the lowest);
  // counts.other_record_types then holds the records of the types not described.
  std::optional<std::string> unit;
  std::optional<std::string> weight_field;  // --weight-field, as given
  int weight_decimals = 0;                  // --weight-decimals
  std::vector<std::string> replicate_weights;  // --replicate-weights, as given
  CountingSettings settings;
  PartialData data;
  RunCounts counts;  // a table's counts for each of `tables`
};

// The settings of a run that counts `requests` under `condition`, in words; `lines` when its
// records are whole lines and its codes those of the reports of every code (the setting
// "records"; a partial of the classic records has none, as those of earlier versions). The
// settings "groups" (of the tables' grouped variables) and "include_missing" are there only
// where the run has them, so that the partials of other runs keep the settings they had.
CountingSettings counting_settings(const TabulationSettings& settings,
                                   const std::vector<TableRequest>& requests,
                                   const Condition& condition, bool weighted,
                                   const WeightField* weight_field, bool lines,
                                   const std::vector<WeightField>& replicate_weights = {},
                                   bool include_missing = false);

// Whether the partial counted whole lines, for the reports of every code.
bool partial_counts_lines(const PartialDocument& document);

// The text of a partial document, checksum included.
std::string write_partial(const PartialDocument& document);

// Reads the partial document `text`, read from the file `name` (for messages). Throws
// FatalError: partial_checksum_mismatch when its checksum does not match (it was changed or
// cut short, even where that leaves no JSON text), bad_partial when it is not one, is of a
// format this reader does not read, or is damaged in a way that its checksum cannot tell. `check_sum` false passes the checksum
// over (the fuzz target reaches the rest so).
// The counts are checked for shape (cells in order, codes and slots in range, no count below
// 0), not against the settings: see check_partial_counts.
PartialDocument read_partial(std::string_view text, std::string_view name,
                             bool check_sum = true);

// Checks that the partial's weighting is one its parameter text (read into `settings`) can
// give: weighted by the weights section only where the text defines weights of a variable.
// Throws bad_partial.
void check_partial_weighting(const PartialDocument& document,
                             const TabulationSettings& settings, std::string_view name);

// Checks that the partial's counts fit its tables, as the run of `settings`, `requests` and
// `conditions` counts them: one table of counts per request, a one-way table's cells in column
// 0, codes that their fields can hold, slots only of tables weighted by the weights section,
// and, weighted by `weight_field`, sums that its weights can make up. A code read from the
// columns of a table variable is never one declared missing for it, nor one that a condition
// or the if line on those columns leaves out, and gives the slot when the weighting variable
// has them too; a table whose conditions or if line no code can pass has no cell. Throws
// bad_partial.
void check_partial_counts(const PartialDocument& document, const TabulationSettings& settings,
                          const std::vector<TableRequest>& requests,
                          const std::vector<CaseCondition>& conditions,
                          const WeightField* weight_field, std::string_view name);

// The order in which partials are added: as given, but for the partials of ranges of one file
// (the same data name and size), which are put in file order where the first of them stands.
// Throws FatalError when such ranges do not tile their file (a gap or an overlap), or when two
// partials were made with different settings (`settings` as worked out from each partial's
// parameter text). `names` are the partials' file names, for messages.
std::vector<size_t> merge_order(const std::vector<PartialDocument>& documents,
                                const std::vector<CountingSettings>& settings,
                                const std::vector<std::string>& names);

// Adds the counts of the partials in `order` (add_counts), up to and including the first whose
// data ended at a Ctrl-Z. Throws FatalError when a count would pass 2^63 - 1.
RunCounts add_partial_counts(const std::vector<PartialDocument>& documents,
                             const std::vector<size_t>& order,
                             const std::vector<std::string>& names);

}  // namespace keldo

#endif  // KELDO_PARTIAL_H_
