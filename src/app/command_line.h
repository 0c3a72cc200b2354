// The command line, read into a plain value before anything is opened. There are two modes.
//
// Classic mode, when the first argument does not begin with "-": the legacy forms, read as they
// always were.
//
//   keldo VAR                  one-way table, parameter file tabparm.dat
//   keldo VAR -PARMFILE        one-way table, parameter file PARMFILE
//   keldo ROW COL              two-way table, tabparm.dat
//   keldo ROW COL xPARMFILE    two-way table, the third argument without its first character
//
// Any other count of arguments asks for the usage text.
//
// Option mode, when the first argument begins with "-": `keldo [OPTION]... [ROW [COL]]`, read
// with getopt_long in POSIX order (options end at the first operand, or at "--"). `--help` and
// `--version` are read in this mode, and so is `keldo --merge [OPTION]... PARTIAL...`, whose
// operands are partial documents (those of `--partial`) rather than tables.
#ifndef KELDO_COMMAND_LINE_H_
#define KELDO_COMMAND_LINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats.h"
#include "replicate_estimates.h"

namespace keldo {

constexpr const char* kDefaultParameterFile = "tabparm.dat";

enum class Action {
  kTabulate,
  kHelp,
  kVersion,
  kUsage,        // classic: the usage text
  kOptionError,  // option mode: `error` says what is wrong with the options
};

// Whether a run is weighted: asked when the parameter file defines weights, or given.
enum class Weighting { kAsk, kWeighted, kUnweighted };

// One table asked for: its row (or only) variable and, for a two-way table, its column
// variable, then a layered table's layer variables, as written on the command line.
struct TableSpec {
  std::string row;
  std::optional<std::string> column;
  std::vector<std::string> layers;
};

struct CommandLine {
  Action action = Action::kUsage;
  bool option_mode = false;
  std::vector<TableSpec> tables;  // in the order they are printed; at least one to tabulate
  std::string parameter_file = kDefaultParameterFile;  // used as given
  Weighting weighting = Weighting::kAsk;
  // Option mode only.
  std::optional<std::string> data_file;  // -d: instead of the file lines; "-" standard input
  std::vector<std::string> conditions;   // -i: "VAR OP VALUE", each in force with the if line
  std::vector<std::string> missing_values;  // --missing: "VAR=CODE,LOW-HIGH,...", as given
  std::vector<std::string> code_groups;  // --group: "VAR=LOW-HIGH:LABEL,...", as given
  // --include-missing: the missing values of the tables' variables are shown as their codes.
  bool include_missing = false;
  int threads = 0;                       // -j: at most this many scanning threads; 0: all
  bool quiet = false;                    // -q: no notes and no progress line
  // --output-format and its shorthands: a row of report_formats(); by default the pretty one in
  // option mode, the classic one in classic mode.
  const ReportFormat* format = &report_formats()[0];
  // --output-format=classic was given: a partial then counts the records of the classic
  // reports, and otherwise the whole lines of the reports of every code.
  bool classic_chosen = false;
  // --percent: the percentages of a pretty two-way table's cells (default: column).
  bool row_percent = false, column_percent = true, total_percent = false;
  // --zeros: the reports of every code write every cell of a two-way table's grid.
  bool zeros = false;
  bool sort_by_count = false;  // --sort=count: codes by their count, largest first
  int width = 0;  // --width: the most characters of a pretty line; 0: as the output is
  bool strict = false;  // --strict: a field that is neither blank nor a number is an error
  // --weight-field: each case weighted by the number in this variable's columns (as written);
  // --weight-decimals: the implied decimal places of its digits, 0 to 9 (default 0).
  std::optional<std::string> weight_field;
  std::optional<int> weight_decimals;
  // --replicate-weights: the items of its lists (names, NAME1-NAME9, NAME*), as written; and
  // the design of --replicate-method, --replicate-scale, --replicate-centre and --confidence.
  std::vector<std::string> replicate_weights;
  ReplicateDesign replicate_design;
  // --unit: in a file of several record types, the code of the type whose records are counted.
  std::optional<std::string> unit;
  bool write_parameters = false;  // --write-parameters: print the parameter file, count nothing
  bool list_variables = false;    // --list-variables: print the variables' names, count nothing
  bool partial = false;  // --partial: the partial document of the run in place of a report
  // --range=START:END: only the lines that begin at byte offsets START <= o < END of the data
  // file; no END: to its end.
  bool has_range = false;
  int64_t range_begin = 0;
  std::optional<int64_t> range_end;
  // -o: the report (or partial, or parameter file) written to this file, whole or not at all,
  // in place of standard output.
  std::optional<std::string> output_file;
  // --index-dir: where the restart points of gzip files of one member are kept, read and
  // written; empty: none.
  std::string index_dir;
  bool merge = false;                 // --merge: the report of the partial documents below
  std::vector<std::string> partials;  // --merge: the operands, as given; "-" standard input
  std::string error;                     // kOptionError: the message, without "keldo: "
  std::vector<std::string> arguments;    // the whole command line, the program's name first
};

// Whether the arguments after the program name are read in option mode.
bool is_option_mode(int argc, const char* const* argv);

// Reads the arguments after the program name (argv[1] .. argv[argc - 1]).
CommandLine parse_command_line(int argc, const char* const* argv);

// The help text of --help: every command form and option.
const std::string& help_text();

}  // namespace keldo

#endif  // KELDO_COMMAND_LINE_H_
