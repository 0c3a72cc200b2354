#include "driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fatal.h"
#include "tables.h"

namespace keldo {

namespace {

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

void put_text(FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

bool same_terminal(int a, int b) {
  struct stat sa, sb;
  return ::isatty(a) && ::isatty(b) && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

void finish_output(FILE* out) {
  if (std::fflush(out) != 0 || std::ferror(out)) throw cannot_write_output();
}

}  // namespace

void resolve_variables(const TabulationSettings& settings, std::string_view row_name,
                       std::string_view column_name, bool two_way, int* row_index,
                       int* column_index) {
  const std::string row = lower_case(row_name);
  const std::string column = lower_case(column_name);
  *row_index = -1;
  *column_index = -1;
  // The search does not stop at a match: the last variable of a name wins.
  for (size_t i = 0; i < settings.variables.size(); ++i) {
    if (settings.variables[i].name == row) *row_index = static_cast<int>(i);
    if (two_way && settings.variables[i].name == column) *column_index = static_cast<int>(i);
  }
  if (*row_index < 0) throw invalid_variable_name(row);
  if (two_way && *column_index < 0) throw invalid_variable_name(column);
}

bool ask_weighting_question(const RunStreams& streams) {
  put_text(streams.err, kWeightQuestion);
  std::fflush(streams.err);
  // Exactly one character is read: nothing else of standard input is used.
  char answer = 0;
  ssize_t n;
  do {
    n = ::read(streams.answer_fd, &answer, 1);
  } while (n < 0 && errno == EINTR);
  put_text(streams.out, "\n\n");
  return n == 1 && (answer == 'y' || answer == 'Y');
}

int run_keldo(int argc, const char* const* argv, const RunStreams& streams,
              const ScanOptions& options) {
  const int count = argc - 1;
  if (count == 1 && std::strcmp(argv[1], "--help") == 0) {
    put_text(streams.out, kHelpText);
    finish_output(streams.out);
    return kExitTable;
  }
  if (count == 1 && std::strcmp(argv[1], "--version") == 0) {
    put_text(streams.out, "keldo " KELDO_VERSION "\n");
    finish_output(streams.out);
    return kExitTable;
  }
  if (count < 1 || count > 3) {
    put_text(streams.out, kUsageText);
    finish_output(streams.out);
    return kExitUsage;
  }

  std::string parameter_name = kDefaultParameterFile;
  bool two_way = false;
  if (count == 2) {
    if (argv[2][0] == '-')
      parameter_name = argv[2] + 1;
    else
      two_way = true;
  } else if (count == 3) {
    // The third argument's first character is dropped unseen; an empty argument names nothing.
    two_way = true;
    parameter_name = argv[3][0] != '\0' ? argv[3] + 1 : "";
  }

  const int parameter_fd = open_text_file(parameter_name);
  if (parameter_fd < 0) throw cannot_open(parameter_name);
  TabulationSettings settings;
  read_parameter_file(parameter_fd, &settings);
  if (settings.data_file.fd < 0) throw no_data_file(parameter_name);

  int row_index = -1, column_index = -1;
  resolve_variables(settings, argv[1], two_way ? argv[2] : "", two_way, &row_index,
                    &column_index);
  const CaseFilter& filter = settings.filter;
  if (filter.active && filter.variable < 0) throw invalid_variable_name(filter.variable_name);

  const bool weighted = settings.weights.detected && ask_weighting_question(streams);
  if (weighted && settings.weights.variable < 0)
    throw invalid_variable_name(settings.weights.variable_name);

  TableRequest request = make_table_request(settings, row_index, two_way ? column_index : -1,
                                            weighted, std::move(settings.data_file));

  ScanOptions scan = options;
  if (scan.progress.fd < 0 && ::isatty(fileno(streams.err))) {
    scan.progress.fd = fileno(streams.err);
    // After a question answered from elsewhere than the terminal, the cursor still stands
    // after the question, unless the table's line feeds went to the same terminal.
    scan.progress.starts_mid_line = settings.weights.detected && !::isatty(streams.answer_fd) &&
                                    !same_terminal(fileno(streams.out), scan.progress.fd);
  }
  if (two_way)
    tabulate_two_way(std::move(request), settings, streams.out, streams.err, scan);
  else
    tabulate_one_way(std::move(request), settings, streams.out, streams.err, scan);
  finish_output(streams.out);
  return kExitTable;
}

}  // namespace keldo
