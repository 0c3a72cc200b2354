#include "driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "classic_model.h"
#include "report_model.h"
#include "command_line.h"
#include "dictionary.h"
#include "fatal.h"
#include "fields.h"
#include "partial.h"
#include "report_classic.h"
#include "report_delimited.h"
#include "report_json.h"
#include "report_pretty.h"
#include "strict_check.h"
#include "tables.h"
#include "text.h"
#include "weight_field.h"

namespace keldo {

namespace {

void put_text(FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// The output of a run is standard output, and messages call it so.
constexpr std::string_view kOutputName = "standard output";

// Called before a run writes its output. stdio keeps only the fact that a write failed, not
// why; the reason is left in errno by the failed write, and nothing the run does after it sets
// errno, so finish_output finds it there.
void begin_output() { errno = 0; }

// Writes out what is buffered; throws the write error if any write of the output failed.
void finish_output(FILE* out) {
  const int earlier = errno;  // the reason of a failed write since begin_output, if any
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  if (flushed && !std::ferror(out)) return;
  int reason = !flushed && errno != 0 ? errno : earlier;
  if (reason == 0) reason = EIO;  // a failure no call explained: the device's
  throw cannot_write_output(kOutputName, reason);
}

// The note of a run on standard input that held no records (the program writing into the pipe
// failed, say), once its table is out.
void print_no_records_note(const RunStreams& streams) {
  std::fflush(streams.out);
  put_text(streams.err, "keldo: note: standard input holds no records\n");
}

// A usage error of option mode: its message and the pointer to --help, status 2.
int option_error(const RunStreams& streams, std::string_view message) {
  std::fprintf(streams.err, "keldo: %.*s\nTry 'keldo --help' for more information.\n",
               static_cast<int>(message.size()), message.data());
  return kExitUsage;
}

// The directory part of a file name, or nothing when it has none.
std::string directory_of(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Reads a condition of -i: VAR OP VALUE, split at blanks, or written together ("age>=3").
// False when it is not one.
bool read_condition(std::string_view text, std::string* name, CaseCondition* condition) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  const size_t op_at = text.find_first_of("<>=");
  if (op_at == std::string_view::npos || op_at == 0) return false;
  std::string_view variable = text.substr(0, op_at);
  while (variable.ends_with(' ')) variable.remove_suffix(1);
  if (variable.find(' ') != std::string_view::npos) return false;
  std::string_view rest = text.substr(op_at);
  size_t op_end = rest.find_first_not_of("<>=");
  if (op_end == std::string_view::npos) return false;
  // Only the operators of the if line, whole: ">>" or "==" is a mistake, not ">" or "=".
  const std::string_view op_text = rest.substr(0, op_end);
  static constexpr std::string_view kOperators[] = {"=", "<>", "<", ">", "<=", ">=", "=<", "=>"};
  if (std::find(std::begin(kOperators), std::end(kOperators), op_text) == std::end(kOperators))
    return false;
  condition->op = comparison_op(op_text);
  rest.remove_prefix(op_end);
  const size_t digits = rest.find_first_not_of(' ');
  if (digits == std::string_view::npos) return false;
  rest.remove_prefix(digits);
  size_t end = rest[0] == '+' || rest[0] == '-' ? 1 : 0;
  if (end == rest.size() || rest[end] < '0' || rest[end] > '9') return false;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  if (rest.find_first_not_of(' ', end) != std::string_view::npos) return false;
  *name = lower_case(variable);
  condition->value = read_decimal(rest.data(), end);
  condition->wide_value = read_wide_decimal(rest.data(), end);
  return true;
}

// The conditions of -i, each read by read_condition, their variables' names in *names (the
// variables are resolved once the settings are read). Returns the first text that is none, or
// nullptr.
const std::string* read_conditions(const std::vector<std::string>& texts,
                                   std::vector<CaseCondition>* conditions,
                                   std::vector<std::string>* names) {
  for (const std::string& text : texts) {
    CaseCondition condition;
    std::string name;
    if (!read_condition(text, &name, &condition)) return &text;
    conditions->push_back(condition);
    names->push_back(std::move(name));
  }
  return nullptr;
}

// "agegrp" or "agegrp by sex".
std::string table_name(const std::string& row, const std::optional<TableVariable>& column) {
  return column ? row + " by " + column->name : row;
}

// The note of a table weighted by a field: its cases whose weight was blank or not a number.
void print_invalid_weight_note(FILE* out, FILE* err, int64_t cases, const std::string& table,
                               const std::string& weight_field) {
  if (cases == 0) return;
  std::fflush(out);
  std::fprintf(err,
               "keldo: note: %lld cases of table %s with a blank or non-numeric weight in %s "
               "were not counted\n",
               static_cast<long long>(cases), table.c_str(), weight_field.c_str());
}

// The data-file name a parameter file written beside the dictionary would give: the
// dictionary's, with the suffix of the compressed file that find_data_file would read instead.
std::string parameter_data_file(const Dictionary& dictionary, const std::string& directory) {
  const std::string& named = dictionary.data_file;
  if (named.empty()) return named;
  const std::string path =
      directory.empty() || named.starts_with('/') ? named : directory + "/" + named;
  return named + find_data_file(path).substr(path.size());
}

// Prints `text` alone and ends the run with `status`.
int print_only(FILE* out, std::string_view text, int status) {
  begin_output();
  put_text(out, text);
  finish_output(out);
  return status;
}

// Every byte of `fd` (closed here), or nothing and errno set when it cannot be read.
bool read_whole(int fd, std::string* text) {
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = read_block(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// What a report of the tables of every code names besides its tables.
struct ReportNames {
  std::string parameter_file;             // as given
  std::string data_file;                  // as a report names it
  std::vector<std::string> conditions;    // -i, as given
};

std::vector<std::string> conditions_in_force(const TabulationSettings& settings,
                                             const std::vector<std::string>& given) {
  std::vector<std::string> out;
  const CaseFilter& filter = settings.filter;
  if (filter.active)
    out.push_back("if " + filter.variable_name + " " +
                  std::string(comparison_text(filter.op)) + " " + std::to_string(filter.value));
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

// The report of the tables of every code of `counts`, and the notes of their invalid weights.
void print_code_report(const RunStreams& streams, const CommandLine& command_line,
                       const ReportNames& names, const TabulationSettings& settings,
                       const std::vector<TableRequest>& requests, bool weighted,
                       const WeightField* by_field, const RunCounts& counts) {
  // A pretty table too large to lay out ends the run before its report is made.
  if (command_line.format == OutputFormat::kPretty)
    for (size_t i = 0; i < requests.size(); ++i) {
      if (!requests[i].column) continue;
      int64_t rows = 0, columns = 0;
      rows_and_columns_with_cases(counts.tables[i], &rows, &columns);
      check_pretty_size(table_name(requests[i].row.name, requests[i].column), rows, columns);
    }
  begin_output();
  CodeReport report;
  report.parameter_file = names.parameter_file;
  report.data_file = names.data_file;
  report.weighted = weighted || by_field;
  report.tables = make_code_tables(requests, settings, counts, by_field);
  if (by_field) {
    report.weight_field = by_field->name;
    report.weight_places = counts.scale.places;
  }
  report.records = report.tables.front().records;
  report.conditions = conditions_in_force(settings, names.conditions);
  report.threads = command_line.threads > 0 ? command_line.threads : available_processors();
  switch (command_line.format) {
    case OutputFormat::kPretty:
      print_pretty_report(streams.out, report,
                          {command_line.row_percent, command_line.column_percent,
                           command_line.total_percent});
      break;
    case OutputFormat::kCsv: print_delimited_report(streams.out, report, Delimited::kCsv); break;
    case OutputFormat::kTsv: print_delimited_report(streams.out, report, Delimited::kTsv); break;
    default: print_json_report(streams.out, report); break;
  }
  if (!command_line.quiet)
    for (const CodeTable& table : report.tables)
      print_invalid_weight_note(streams.out, streams.err, table.invalid_weight,
                                table_name(table.row.name, table.column), report.weight_field);
  finish_output(streams.out);
}

// The classic tallies of a run: weighted by a field, with their exact sums and the cases of
// invalid weight of each table.
struct ClassicTallies {
  std::vector<CaseTally> tallies;
  std::vector<ExactCells> sums;            // weight field only
  std::vector<int64_t> invalid_weights;    // by table; none but with a weight field
};

// The classic tallies of the counts of every code: those codes cut down to the classic ones.
ClassicTallies classic_tallies(const TabulationSettings& settings,
                               const std::vector<TableRequest>& requests,
                               const WeightField* by_field, const RunCounts& counts) {
  make_code_tables(requests, settings, counts, by_field);  // throws when a sum is not exact
  ClassicTallies out;
  out.tallies.resize(requests.size());
  if (by_field) out.sums.resize(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    classic_tally(counts.tables[i], requests[i].column.has_value(), counts.scale.places,
                  &out.tallies[i], by_field ? &out.sums[i] : nullptr);
    out.invalid_weights.push_back(counts.tables[i].invalid_weight);
  }
  return out;
}

// The classic reports of `tallies`: each table as its own run would print it, its notes
// included.
void print_classic_reports(const RunStreams& streams, const CommandLine& command_line,
                           const TabulationSettings& settings,
                           const std::vector<TableRequest>& requests,
                           const WeightField* by_field, const ClassicTallies& classic) {
  begin_output();
  const std::vector<CaseTally>& tallies = classic.tallies;
  for (size_t i = 0; i < requests.size(); ++i) {
    int64_t out_of_range = 0;
    int last_code = 0;
    const ExactCells* exact = by_field ? &classic.sums[i] : nullptr;
    if (requests[i].column) {
      const TwoWayTable table = two_way_table(requests[i], settings, tallies[i], exact);
      print_two_way_report(streams.out, table);
      out_of_range = table.tally.out_of_range;
      last_code = kTwoWayCodes - 1;
    } else {
      const OneWayTable table = one_way_table(requests[i], settings, tallies[i], exact);
      print_one_way(streams.out, table);
      out_of_range = table.tally.out_of_range;
      last_code = kOneWayCodes - 1;
    }
    if (!command_line.quiet) {
      print_out_of_range_note(streams.out, streams.err, out_of_range, last_code,
                              command_line.option_mode);
      if (by_field)
        print_invalid_weight_note(streams.out, streams.err, classic.invalid_weights[i],
                                  table_name(requests[i].row.name, requests[i].column),
                                  by_field->name);
    }
  }
  finish_output(streams.out);
}

// The weight field of --weight-field (a variable's name as written) and --weight-decimals.
std::optional<WeightField> resolve_weight_field(const TabulationSettings& settings,
                                                const std::optional<std::string>& name,
                                                std::optional<int> decimals) {
  if (!name) return std::nullopt;
  std::optional<int> unused;
  int index = -1;
  resolve_variables(settings, *name, std::nullopt, &index, &unused);
  const VariableDef& def = settings.variables[index];
  WeightField field;
  field.name = def.name;
  field.first_column = def.first_column;
  field.last_column = def.last_column;
  // A dictionary's implied decimals for the field are the default of --weight-decimals.
  field.decimals = decimals.value_or(implied_decimals(settings, index));
  const int width = def.last_column - def.first_column + 1;
  if (width > kMaxWeightColumns) throw weight_field_too_wide(def.name, width);
  return field;
}

// A run's tables resolved against its settings: the requests, and the conditions of -i.
struct RunTables {
  std::vector<int> rows;
  std::vector<std::optional<int>> columns;
  std::vector<CaseCondition> conditions;
};

// Resolves the tables and the conditions (read by parse_conditions) and checks the if line's
// variable.
RunTables resolve_tables(const TabulationSettings& settings, const std::vector<TableSpec>& tables,
                         const std::vector<CaseCondition>& parsed_conditions,
                         const std::vector<std::string>& condition_names) {
  RunTables run;
  for (const TableSpec& table : tables) {
    int row_index = -1;
    std::optional<int> column_index;
    resolve_variables(settings, table.row,
                      table.column ? std::optional<std::string_view>(*table.column) : std::nullopt,
                      &row_index, &column_index);
    run.rows.push_back(row_index);
    run.columns.push_back(column_index);
  }
  const CaseFilter& filter = settings.filter;
  const ParameterLine filter_line{settings.parameter_file, filter.line};
  if (filter.active && filter.variable < 0)
    throw invalid_variable_name(filter.variable_name, &filter_line);
  run.conditions = parsed_conditions;
  for (size_t i = 0; i < run.conditions.size(); ++i) {
    std::optional<int> unused;
    resolve_variables(settings, condition_names[i], std::nullopt, &run.conditions[i].variable,
                      &unused);
  }
  return run;
}

std::vector<TableRequest> make_requests(const TabulationSettings& settings, const RunTables& run,
                                        bool weighted) {
  std::vector<TableRequest> requests;
  for (size_t i = 0; i < run.rows.size(); ++i)
    requests.push_back(make_table_request(settings, run.rows[i], run.columns[i], weighted));
  return requests;
}

// A partial's run, replayed from its parameter text and command line.
struct Replay {
  TabulationSettings settings;
  std::vector<TableRequest> requests;
  std::vector<CaseCondition> conditions;
  std::optional<WeightField> weight_field;
};

// Runs `step` of a partial's replay: a fault that its parameter text or command line gives
// there is a fault of the partial `name`, whose reason is the fault's own line.
void replaying(std::string_view name, const std::function<void()>& step) {
  try {
    step();
  } catch (const FatalError& error) {
    if (error.message == cannot_allocate().message) throw;
    throw bad_partial(name, error.line);
  }
}

void replay_partial(const PartialDocument& document, const std::string& name, Replay* replay) {
  std::vector<CaseCondition> parsed;
  std::vector<std::string> condition_names;
  if (const std::string* none = read_conditions(document.conditions, &parsed, &condition_names))
    throw bad_partial(name, "it holds a condition that is none: '" + *none + "'");
  ParameterFileOptions reading;
  reading.name = document.parameter_file;
  reading.open_data_file = false;
  const TabulationSettings& settings = replay->settings;
  RunTables run;
  replaying(name, [&] {
    read_settings_text(document.parameter_text, reading, &replay->settings, nullptr);
    run = resolve_tables(settings, document.tables, parsed, condition_names);
    replay->weight_field =
        resolve_weight_field(settings, document.weight_field, document.weight_decimals);
  });
  check_partial_weighting(document, settings, name);
  replaying(name, [&] { replay->requests = make_requests(settings, run, document.weighted); });
  replay->conditions = run.conditions;
  const WeightField* by_field = replay->weight_field ? &*replay->weight_field : nullptr;
  check_partial_counts(document, settings, replay->requests, replay->conditions, by_field, name);
  CountingSettings worked_out =
      counting_settings(settings, replay->requests, replay->conditions, document.weighted,
                        by_field, partial_counts_lines(document));
  CountingSettings written = document.settings;
  std::sort(worked_out.begin(), worked_out.end());
  std::sort(written.begin(), written.end());
  if (worked_out != written)
    throw bad_partial(name, "its settings are not those of its parameter text");
}

// keldo --merge: the report of the partials, as one run over all of their data prints it.
int run_merge(const CommandLine& command_line, const RunStreams& streams) {
  const std::vector<std::string>& names = command_line.partials;
  std::vector<PartialDocument> documents;
  bool read_standard_input = false;
  for (const std::string& name : names) {
    std::string text;
    int fd = -1;
    if (name == "-") {
      // Standard input holds one document: a second "-" reads nothing.
      fd = read_standard_input ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                               : ::fcntl(0, F_DUPFD_CLOEXEC, 3);
      read_standard_input = true;
    } else {
      fd = open_text_file(name);
    }
    if (fd < 0 || !read_whole(fd, &text)) throw cannot_open_partial(name, errno);
    documents.push_back(read_partial(text, name));
  }
  std::vector<Replay> replays(documents.size());
  std::vector<CountingSettings> settings;
  for (size_t i = 0; i < documents.size(); ++i) {
    replay_partial(documents[i], names[i], &replays[i]);
    // A partial's records are those of the reports it was made for.
    const bool lines = partial_counts_lines(documents[i]);
    if (lines != (command_line.format != OutputFormat::kClassic))
      throw partial_of_other_reports(names[i], lines);
    settings.push_back(documents[i].settings);
    std::sort(settings.back().begin(), settings.back().end());
  }
  const std::vector<size_t> order = merge_order(documents, settings, names);
  const RunCounts counts = add_partial_counts(documents, order, names);
  const PartialDocument& first = documents[order.front()];
  const Replay& replay = replays[order.front()];
  const WeightField* by_field = replay.weight_field ? &*replay.weight_field : nullptr;
  // Partials of standard input that held no records, as one run over it, note so.
  bool no_records = !command_line.quiet;
  for (const PartialDocument& document : documents) no_records &= document.data.name == "-";
  for (const TableCounts& table : counts.tables)
    no_records &= table.cells.empty() && table.missing == 0 && table.filtered == 0 &&
                  table.invalid_weight == 0;
  if (command_line.format == OutputFormat::kClassic) {
    print_classic_reports(streams, command_line, replay.settings, replay.requests, by_field,
                          classic_tallies(replay.settings, replay.requests, by_field, counts));
  } else {
    print_code_report(streams, command_line,
                      {first.parameter_file, first.data.name, first.conditions},
                      replay.settings, replay.requests, first.weighted, by_field, counts);
  }
  if (no_records) print_no_records_note(streams);
  return kExitSuccess;
}

}  // namespace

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
  // Unlike the entries of the parameter file, a command-line name means its last variable.
  *row_index = find_last_variable(settings, row);
  const int found_column = column_name ? find_last_variable(settings, column) : -1;
  if (*row_index < 0) throw invalid_variable_name(row);
  if (column_name && found_column < 0) throw invalid_variable_name(column);
  *column_index = column_name ? std::optional<int>(found_column) : std::nullopt;
}

bool ask_weighting_question(const RunStreams& streams) {
  put_text(streams.err, kWeightQuestion);
  std::fflush(streams.err);
  // Its first character is the answer. From a pipe or a file exactly one character is read, so
  // that nothing else of standard input is used; on a terminal the whole line is, so that the
  // rest of a typed answer such as "yes" is not left for the shell to run.
  const bool terminal = ::isatty(streams.answer_fd);
  char answer = 0;
  bool answered = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(streams.answer_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    if (!answered) answer = c;
    answered = true;
    if (!terminal || c == '\n') break;
  }
  put_text(streams.out, "\n\n");
  return answered && (answer == 'y' || answer == 'Y');
}

int run_keldo(const CommandLine& command_line, const RunStreams& streams,
              const ScanOptions& options) {
  switch (command_line.action) {
    case Action::kHelp: return print_only(streams.out, kHelpText, kExitSuccess);
    case Action::kVersion:
      return print_only(streams.out, "keldo " KELDO_VERSION "\n", kExitSuccess);
    case Action::kUsage: return print_only(streams.out, kUsageText, kExitUsage);
    case Action::kOptionError: return option_error(streams, command_line.error);
    case Action::kTabulate: break;
  }
  if (command_line.merge) return run_merge(command_line, streams);
  const bool option_mode = command_line.option_mode;
  // The conditions are read before any file is opened: a usage error comes first.
  std::vector<CaseCondition> parsed_conditions;
  std::vector<std::string> condition_names;
  if (const std::string* none =
          read_conditions(command_line.conditions, &parsed_conditions, &condition_names))
    return option_error(streams, "invalid condition '" + *none + "': write VAR OP VALUE");
  const std::optional<std::string>& data_name = command_line.data_file;
  const bool data_is_standard_input = data_name && *data_name == "-";

  ParameterFileOptions reading;
  reading.name = command_line.parameter_file;
  reading.open_data_file = !data_name && !command_line.write_parameters;
  // In option mode a relative data-file name is taken from the parameter file's directory, so
  // that a run gives the same table from any directory.
  if (option_mode) reading.data_directory = directory_of(reading.name);
  const int parameter_fd = open_text_file(reading.name);
  if (parameter_fd < 0) throw cannot_open_parameter_file(reading.name, errno);
  TabulationSettings settings;
  // Option mode reads a dictionary as well, told by its content; classic mode only parameter
  // files. A partial holds the parameter file (or dictionary) whole, for the merge to read.
  std::string parameter_text;
  if (!option_mode) {
    read_parameter_file(parameter_fd, &settings, reading);
  } else {
    Dictionary dictionary;
    DictionaryFormat format = DictionaryFormat::kParameterFile;
    if (command_line.partial) {
      if (!read_whole(parameter_fd, &parameter_text))
        throw cannot_open_parameter_file(reading.name, errno);
      format = read_settings_text(parameter_text, reading, &settings, &dictionary);
    } else {
      format = read_settings_file(parameter_fd, reading, &settings, &dictionary);
    }
    if (command_line.write_parameters) {
      if (format == DictionaryFormat::kParameterFile)
        return option_error(streams, "--write-parameters: '" + reading.name +
                                         "' is a parameter file already, not a dictionary");
      return print_only(streams.out,
                        write_parameters(dictionary, reading.name,
                                         parameter_data_file(dictionary, reading.data_directory)),
                        kExitSuccess);
    }
  }

  DataSource data;
  if (data_is_standard_input) {
    data = DataSource(::fcntl(0, F_DUPFD_CLOEXEC, 3), "standard input");
    start_at_current_offset(&data);
  } else if (data_name) {
    const int fd = open_text_file(*data_name);
    if (fd < 0) throw cannot_open_data_file(*data_name, errno, nullptr);
    data = DataSource(fd, *data_name);
  } else {
    data = std::move(settings.data_file);
    if (!is_open(data)) throw no_data_file(reading.name);
  }

  const RunTables run =
      resolve_tables(settings, command_line.tables, parsed_conditions, condition_names);
  const std::vector<int>& rows = run.rows;
  const std::vector<std::optional<int>>& columns = run.columns;
  const std::vector<CaseCondition>& conditions = run.conditions;
  const CaseFilter& filter = settings.filter;

  // A weight field weights every case by its own number: the weights section is not used.
  const std::optional<WeightField> weight_field =
      resolve_weight_field(settings, command_line.weight_field, command_line.weight_decimals);
  const WeightField* by_field = weight_field ? &*weight_field : nullptr;

  bool weighted = false;
  bool asked = false;
  switch (by_field ? Weighting::kUnweighted : command_line.weighting) {
    case Weighting::kAsk:
      if (!settings.weights.detected) break;
      // The answer would be read from the data.
      if (data_is_standard_input)
        return option_error(streams,
                            "the data is standard input, so the weighting question cannot be "
                            "answered: give --weighted or --unweighted");
      // Outside the classic reports, standard output holds the report alone: the question's
      // line feeds go with the question.
      weighted = ask_weighting_question(command_line.format == OutputFormat::kClassic &&
                                                !command_line.partial
                                            ? streams
                                            : RunStreams{streams.err, streams.err,
                                                         streams.answer_fd});
      asked = true;
      break;
    case Weighting::kWeighted:
      if (!settings.weights.detected) throw no_weights(reading.name);
      weighted = true;
      break;
    case Weighting::kUnweighted: break;
  }
  const ParameterLine weights_line{reading.name, settings.weights.line};
  if (weighted && settings.weights.variable < 0)
    throw invalid_variable_name(settings.weights.variable_name, &weights_line);

  const std::vector<TableRequest> requests = make_requests(settings, run, weighted);
  ScanOptions scan = options;
  if (command_line.threads > 0) scan.threads = command_line.threads;
  // The reports of every code count whole lines, the classic ones their records of 256. A
  // partial is counted for the reports of every code unless made for the classic layout.
  scan.whole_lines = command_line.partial ? !command_line.classic_chosen
                                          : command_line.format != OutputFormat::kClassic;
  // Every field the run reads: the tables', the conditions', the if line's, the weights'. (A
  // weight field's numbers have rules of their own: what is not one is an invalid weight.)
  std::vector<StrictField> strict_fields;
  if (command_line.strict) {
    std::vector<int> checked;
    for (size_t i = 0; i < rows.size(); ++i) {
      checked.push_back(rows[i]);
      if (columns[i]) checked.push_back(*columns[i]);
    }
    for (const CaseCondition& condition : conditions) checked.push_back(condition.variable);
    if (filter.active) checked.push_back(filter.variable);
    if (weighted) checked.push_back(settings.weights.variable);
    std::vector<int> seen;
    for (const int index : checked) {
      if (std::find(seen.begin(), seen.end(), index) != seen.end()) continue;
      seen.push_back(index);
      const VariableDef& def = settings.variables[index];
      strict_fields.push_back({def.name, def.first_column, def.last_column});
    }
    scan.strict = &strict_fields;
  }
  const std::string report_data_name =
      data_is_standard_input ? std::string("-") : data_name ? *data_name : data.name;
  if (command_line.has_range) {
    detect_compression(&data);
    if (is_compressed(data) || !is_regular_file(data)) throw range_needs_a_file(report_data_name);
    scan.part.begin = command_line.range_begin;
    scan.part.limit = command_line.range_end.value_or(INT64_MAX);
  }
  if (!command_line.quiet && scan.progress.fd < 0 && ::isatty(fileno(streams.err))) {
    scan.progress.fd = fileno(streams.err);
    scan.progress.starts_mid_line =
        progress_starts_mid_line(asked, streams.answer_fd, fileno(streams.out), scan.progress.fd);
  }
  CountPlan plan;
  plan.tables = requests;
  plan.conditions = conditions;
  plan.weight_field = weight_field;
  // Standard input that held no records gets a note beside its table: whatever was to write
  // into it may have failed.
  bool no_records = false;
  const auto close_data = [&] {
    no_records = data_is_standard_input && !command_line.quiet && !holds_records(data);
    close_source(&data);
  };
  if (command_line.partial) {
    PartialDocument document;
    document.keldo_version = KELDO_VERSION;
    document.parameter_file = reading.name;
    document.parameter_text = std::move(parameter_text);
    document.tables = command_line.tables;
    document.conditions = command_line.conditions;
    document.weighted = weighted;
    document.weight_field = command_line.weight_field;
    if (by_field) document.weight_decimals = by_field->decimals;
    document.settings =
        counting_settings(settings, requests, conditions, weighted, by_field, scan.whole_lines);
    document.data.name = report_data_name;
    if (command_line.has_range) {
      document.data.is_range = true;
      document.data.size = data.size;
      document.data.begin = std::min(command_line.range_begin, data.size);
      document.data.end = std::min(command_line.range_end.value_or(data.size), data.size);
    }
    document.counts = count_run(plan, settings, &data, scan);
    close_data();
    document.data.ended_at_ctrl_z = document.counts.ended_at_ctrl_z;
    // The merge prints the notes, that of standard input without records too.
    return print_only(streams.out, write_partial(document), kExitSuccess);
  }
  if (command_line.format != OutputFormat::kClassic) {
    const RunCounts counts = count_run(plan, settings, &data, scan);
    close_data();
    print_code_report(streams, command_line,
                      {reading.name, report_data_name, command_line.conditions}, settings,
                      requests, weighted, by_field, counts);
    if (no_records) print_no_records_note(streams);
    return kExitSuccess;
  }
  // The classic reports show only the classic codes.
  plan.classic_codes_only = true;
  const RunCounts counts = count_run(plan, settings, &data, scan);
  close_data();
  print_classic_reports(streams, command_line, settings, requests, by_field,
                        classic_tallies(settings, requests, by_field, counts));
  if (no_records) print_no_records_note(streams);
  return kExitSuccess;
}

int run_keldo(int argc, const char* const* argv, const RunStreams& streams,
              const ScanOptions& options) {
  return run_keldo(parse_command_line(argc, argv), streams, options);
}

}  // namespace keldo
