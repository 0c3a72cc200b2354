/*
 * Carries one run from parsed arguments to a printed table. Help, version and usage requests print
 * their text and return at once. Otherwise the parameter file fills a TabulationSettings, the
 * names are turned into variable indices, the weighting question is asked if needed, and a one-way
 * or two-way tabulation is scanned and printed. Every name is checked before the scan starts.
 * Failures leave as thrown FatalErrors, since nothing here catches them.
 */
#include "driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fatal.h"
#include "report_classic.h"
#include "tables.h"
#include "text.h"

namespace keldo {

namespace {

// The first line repeats kUsageText as a separate literal, so a change to one needs the same
// change in the other.
constexpr std::string_view kHelpText =
    "\nUSAGE: KELDO ROW_VAR COL_VAR or KELDO ROW_VAR\n"
    "\n"
    "  keldo VAR                 one-way frequency table of VAR, described by tabparm.dat\n"
    "  keldo VAR -PARMFILE       the same, described by the parameter file PARMFILE\n"
    "  keldo ROW COL             two-way table of ROW (rows) by COL (columns)\n"
    "  keldo ROW COL xPARMFILE   the same with PARMFILE; its first character is dropped\n"
    "  keldo --help | --version  this text, or the version\n"
    "\n"
    "The parameter file names the data file and describes its fixed columns, in sections\n"
    "that each begin with a keyword line:\n"
    "  file NAME             the data file\n"
    "  if VAR OP VALUE       the one case-selection condition (= <> < > <= >=)\n"
    "  format                then lines: NAME FIRST LAST (columns from 1)\n"
    "  labels                then lines: NAME CODE LABEL (codes 0 to 9)\n"
    "  weights               then lines: NAME CODE WEIGHT (codes 0 to 9)\n"
    "  missing               then lines: NAME CODE\n"
    "\n"
    "Exit status: 0 after a table, 1 after an error message, 2 after the usage text.\n"
    "The manual page, man keldo, describes every rule, report and message.\n";

// The result of fwrite is not looked at here; a failed write sets the stream's error flag, which
// finish_output tests later.
void put_text(FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// Flushing comes first because buffered text may fail only when it is really written; ferror then
// catches failures of earlier writes.
void finish_output(FILE* out) {
  if (std::fflush(out) != 0 || std::ferror(out)) throw cannot_write_output();
}

// Prints `text` alone and ends the run with `status`.
int print_only(FILE* out, std::string_view text, int status) {
  put_text(out, text);
  finish_output(out);
  return status;
}

}  // namespace

// Fills any closed descriptor among 0, 1 and 2 with /dev/null. Otherwise a file opened later could
// be given such a number, and output meant for the terminal would go into it. It must therefore
// run before other files are opened.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, which is this one: those below it are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void resolve_variables(const TabulationSettings& settings, std::string_view row_name,
                       std::optional<std::string_view> column_name, int* row_index,
                       std::optional<int>* column_index) {
  const std::string row = lower_case(row_name);
  const std::string column = lower_case(column_name.value_or(""));
  *row_index = -1;
  int found_column = -1;
  // The search does not stop at a match: the last variable of a name wins.
  for (size_t i = 0; i < settings.variables.size(); ++i) {
    // Only the requested name is lower-cased, so the stored names must already be lower case to
    // match. With variables age, sex, age, the name AGE gives index 2.
    if (settings.variables[i].name == row) *row_index = static_cast<int>(i);
    if (column_name && settings.variables[i].name == column) found_column = static_cast<int>(i);
  }
  // The row is tested first, so when both names are unknown the message names the row.
  if (*row_index < 0) throw invalid_variable_name(row);
  if (column_name && found_column < 0) throw invalid_variable_name(column);
  *column_index = column_name ? std::optional<int>(found_column) : std::nullopt;
}

bool ask_weighting_question(const RunStreams& streams) {
  put_text(streams.err, kWeightQuestion);
  // The question has no line feed, so it is flushed to be visible before the read blocks.
  std::fflush(streams.err);
  // Exactly one character is read: nothing else of standard input is used.
  char answer = 0;
  ssize_t n;
  // A read interrupted by a signal is repeated; end of input or another error ends the loop and
  // counts as no.
  do {
    n = ::read(streams.answer_fd, &answer, 1);
  } while (n < 0 && errno == EINTR);
  put_text(streams.out, "\n\n");
  return n == 1 && (answer == 'y' || answer == 'Y');
}

int run_keldo(const CommandLine& command_line, const RunStreams& streams,
              const ScanOptions& options) {
  switch (command_line.action) {
    case Action::kHelp: return print_only(streams.out, kHelpText, kExitSuccess);
    case Action::kVersion:
      return print_only(streams.out, "keldo " KELDO_VERSION "\n", kExitSuccess);
    case Action::kUsage: return print_only(streams.out, kUsageText, kExitUsage);
    case Action::kTabulate: break;
  }

  const std::string& parameter_name = command_line.parameter_file;
  const int parameter_fd = open_text_file(parameter_name);
  if (parameter_fd < 0) throw cannot_open(parameter_name);
  TabulationSettings settings;
  read_parameter_file(parameter_fd, &settings);
  // Whether a data file was opened is known only once the parameter file has been read.
  if (!is_open(settings.data_file)) throw no_data_file(parameter_name);

  // Only the first table is produced, and the list must not be empty.
  const TableSpec& spec = command_line.tables.front();
  int row_index = -1;
  std::optional<int> column_index;
  resolve_variables(settings, spec.row,
                    spec.column ? std::optional<std::string_view>(*spec.column) : std::nullopt,
                    &row_index, &column_index);
  const CaseFilter& filter = settings.filter;
  // An inactive filter may have no variable, so its index matters only when active.
  if (filter.active && filter.variable < 0) throw invalid_variable_name(filter.variable_name);

  bool weighted = false;
  if (settings.weights.detected) {
    switch (command_line.weighting) {
      case Weighting::kAsk: weighted = ask_weighting_question(streams); break;
      case Weighting::kWeighted: weighted = true; break;
      case Weighting::kUnweighted: break;
    }
  }
  // A bad weight variable name is fatal only when weights will be used; an unweighted run goes on.
  if (weighted && settings.weights.variable < 0)
    throw invalid_variable_name(settings.weights.variable_name);

  const TableRequest request = make_table_request(settings, row_index, column_index, weighted);
  ScanOptions scan = options;
  // A progress descriptor set by the caller is kept; otherwise the line is drawn on the error
  // stream if that is a terminal.
  if (scan.progress.fd < 0 && ::isatty(fileno(streams.err))) {
    scan.progress.fd = fileno(streams.err);
    const bool asked = settings.weights.detected && command_line.weighting == Weighting::kAsk;
    scan.progress.starts_mid_line =
        progress_starts_mid_line(asked, streams.answer_fd, fileno(streams.out), scan.progress.fd);
  }
  if (request.column) {
    // DataFile is move-only, so the open file is handed over by move; do not use
    // settings.data_file after this call.
    const TwoWayTable table =
        tabulate_two_way(request, settings, std::move(settings.data_file), scan);
    print_two_way_report(streams.out, table);
    print_out_of_range_note(streams.out, streams.err, table.tally.out_of_range,
                            kTwoWayCodes - 1);
  } else {
    const OneWayTable table =
        tabulate_one_way(request, settings, std::move(settings.data_file), scan);
    print_one_way(streams.out, table);
    print_out_of_range_note(streams.out, streams.err, table.tally.out_of_range,
                            kOneWayCodes - 1);
  }
  // Success is returned only after the flush, so a full disk ends in an error, not status 0.
  finish_output(streams.out);
  return kExitSuccess;
}

int run_keldo(int argc, const char* const* argv, const RunStreams& streams,
              const ScanOptions& options) {
  return run_keldo(parse_command_line(argc, argv), streams, options);
}

}  // namespace keldo
