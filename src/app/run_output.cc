// A run's output: the report of its counts or a text printed alone, and its write errors.
#include "run_output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "formats.h"
#include "scan.h"
#include "text.h"

namespace keldo {

namespace {

// Called before a run writes its output. stdio keeps only the fact that a write failed, not
// why; the reason is left in errno by the failed write, and nothing the run does after it sets
// errno, so finish_output finds it there.
void begin_output() { errno = 0; }

// Writes out what is buffered; throws the write error if any write of the output failed.
void finish_output(FILE* out, std::string_view out_name) {
  const int earlier = errno;  // the reason of a failed write since begin_output, if any
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  if (flushed && !std::ferror(out)) return;
  int reason = !flushed && errno != 0 ? errno : earlier;
  if (reason == 0) reason = EIO;  // a failure no call explained: the device's
  throw cannot_write_output(out_name, reason);
}

// The width of a pretty report on `out`: a terminal's columns (COLUMNS, when the terminal does
// not tell), or 100 elsewhere.
int output_width(FILE* out) {
  constexpr int kDefaultWidth = 100;
  const int fd = fileno(out);
  if (fd < 0 || !::isatty(fd)) return kDefaultWidth;
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n >= 20 && n <= 100000) return static_cast<int>(n);
  }
  return kDefaultWidth;
}

}  // namespace

int print_only(const RunStreams& streams, std::string_view text, int status) {
  begin_output();
  put_text(streams.out, text);
  finish_output(streams.out, streams.out_name);
  return status;
}

void print_report(const RunStreams& streams, const CommandLine& command_line,
                  const ReportNames& names, const TabulationSettings& settings,
                  const std::vector<TableRequest>& requests, bool weighted,
                  const WeightField* by_field, RunCounts* run_counts) {
  const RunCounts& counts = *run_counts;
  const ReportFormat& format = *command_line.format;
  if (format.check != nullptr) format.check(requests, counts);
  begin_output();
  ReportChoices choices;
  choices.classic_layout = format.classic_layout;
  choices.zeros = command_line.zeros;
  choices.sort_by_count = command_line.sort_by_count && !format.classic_layout;
  choices.threads = command_line.threads > 0 ? command_line.threads : available_processors();
  choices.replicate_design = command_line.replicate_design;
  const CodeReport report =
      make_report(names, settings, requests, weighted, by_field, counts, choices);
  *run_counts = RunCounts();
  ReportOutput output;
  output.out = streams.out;
  output.err = streams.err;
  output.quiet = command_line.quiet;
  output.option_mode = command_line.option_mode;
  output.percents = {command_line.row_percent, command_line.column_percent,
                     command_line.total_percent};
  output.width = command_line.width > 0 ? command_line.width : output_width(streams.out);
  format.render(output, report);
  finish_output(streams.out, streams.out_name);
}

}  // namespace keldo
