// The run: the parameter file, name resolution, the weighting question, the tables and their
// reports. Fatal conditions are thrown as FatalError; the caller prints the message and picks
// the exit status.
#ifndef KELDO_DRIVER_H_
#define KELDO_DRIVER_H_

#include <cstdio>
#include <optional>
#include <string_view>

#include "command_line.h"
#include "scan.h"
#include "settings.h"

namespace keldo {

constexpr int kExitSuccess = 0;  // a table, the help or the version was printed
constexpr int kExitFatal = 1;    // a fatal message was printed
constexpr int kExitUsage = 2;    // the usage text was printed

constexpr std::string_view kUsageText = "\nUSAGE: KELDO ROW_VAR COL_VAR or KELDO ROW_VAR\n";
constexpr std::string_view kWeightQuestion =
    "Weights have been detected. Do you want weighted output (y or n) ";

// Where a run reads its answer from and writes to.
struct RunStreams {
  FILE* out = stdout;  // tables, usage, help, version, the question's line feeds
  FILE* err = stderr;  // the weighting question and notes
  int answer_fd = 0;   // the one-character answer to the weighting question
  std::string_view out_name = "standard output";  // what a write error of `out` calls it
};

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed, so that no file the
// run opens can take the place of a standard stream (a parameter file read as /dev/stdin, say).
// The run then goes on as with that stream redirected from or to /dev/null.
void open_standard_descriptors();

// Asks the weighting question; true for an answer of y or Y.
bool ask_weighting_question(const RunStreams& streams);

// One whole run of a command line. Returns the exit status of a run that ends normally;
// throws FatalError otherwise.
int run_keldo(const CommandLine& command_line, const RunStreams& streams,
              const ScanOptions& options = {});

// The same for the arguments after the program name.
int run_keldo(int argc, const char* const* argv, const RunStreams& streams,
              const ScanOptions& options = {});

}  // namespace keldo

#endif  // KELDO_DRIVER_H_
