// The command line, read into a plain value before anything is opened. Its forms:
//
//   keldo VAR                  one-way table, parameter file tabparm.dat
//   keldo VAR -PARMFILE        one-way table, parameter file PARMFILE
//   keldo ROW COL              two-way table, tabparm.dat
//   keldo ROW COL xPARMFILE    two-way table, the third argument without its first character
//
// Any other count of arguments asks for the usage text; `--help` or `--version` alone asks for
// the help or the version.
#ifndef KELDO_COMMAND_LINE_H_
#define KELDO_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <vector>

namespace keldo {

constexpr const char* kDefaultParameterFile = "tabparm.dat";

enum class Action {
  kTabulate,
  kHelp,
  kVersion,
  kUsage,  // the usage text
};

// Whether a run is weighted: asked when the parameter file defines weights, or given.
enum class Weighting { kAsk, kWeighted, kUnweighted };

// One table asked for: its row (or only) variable and, for a two-way table, its column
// variable, as written on the command line.
struct TableSpec {
  std::string row;
  std::optional<std::string> column;
};

struct CommandLine {
  Action action = Action::kUsage;
  std::vector<TableSpec> tables;  // in the order they are printed; at least one to tabulate
  std::string parameter_file = kDefaultParameterFile;  // used as given
  Weighting weighting = Weighting::kAsk;
};

// Reads the arguments after the program name (argv[1] .. argv[argc - 1]).
CommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace keldo

#endif  // KELDO_COMMAND_LINE_H_
