// The run: the command line, the parameter file, name resolution, the weighting question and
// the one table. Fatal conditions are thrown as FatalError; the caller prints the message.
#ifndef KELDO_DRIVER_H_
#define KELDO_DRIVER_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "input.h"
#include "settings.h"

namespace keldo {

constexpr int kExitTable = 0;   // a table, the help or the version was printed
constexpr int kExitFatal = 1;   // a fatal message was printed
constexpr int kExitUsage = 2;   // the usage text was printed

constexpr std::string_view kUsageText = "\nUSAGE: KELDO ROW_VAR COL_VAR or KELDO ROW_VAR\n";
constexpr std::string_view kWeightQuestion =
    "Weights have been detected. Do you want weighted output (y or n) ";
constexpr const char* kDefaultParameterFile = "tabparm.dat";

// Where a run reads its answer from and writes to.
struct RunStreams {
  FILE* out = stdout;   // tables, usage, help, version, the question's line feeds
  FILE* err = stderr;   // the weighting question and notes
  int answer_fd = 0;    // the one-character answer to the weighting question
};

// Resolves the command-line names (lower-cased here) to variable indices; the last variable of
// a name wins. Throws the invalid-name message for the first name not found.
void resolve_variables(const TabulationSettings& settings, std::string_view row_name,
                       std::string_view column_name, bool two_way, int* row_index,
                       int* column_index);

// Asks the weighting question; true for an answer of y or Y.
bool ask_weighting_question(const RunStreams& streams);

// One whole run over the arguments after the program name. Returns the exit status of a run
// that ends normally; throws FatalError otherwise.
int run_keldo(int argc, const char* const* argv, const RunStreams& streams,
              const ScanOptions& options = {});

}  // namespace keldo

#endif  // KELDO_DRIVER_H_
