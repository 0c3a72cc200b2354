#include "driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "report_model.h"
#include "command_line.h"
#include "dictionary.h"
#include "fatal.h"
#include "fields.h"
#include "output_file.h"
#include "partial.h"
#include "record_unit.h"
#include "run_output.h"
#include "run_plan.h"
#include "variable_list.h"
#include "formats.h"
#include "strict_check.h"
#include "tables.h"
#include "text.h"
#include "weight_field.h"

namespace keldo {

namespace {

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

// The data-file name a parameter file written beside the dictionary would give: the
// dictionary's, with the suffix of the compressed file that find_data_file would read instead.
std::string parameter_data_file(const Dictionary& dictionary, const std::string& directory) {
  const std::string& named = dictionary.data_file;
  if (named.empty()) return named;
  const std::string path =
      directory.empty() || named.starts_with('/') ? named : directory + "/" + named;
  return named + find_data_file(path).substr(path.size());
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

// A partial's run, replayed from its parameter text and command line.
struct Replay {
  TabulationSettings settings;
  RunPlan plan;
  DictionaryFormat format = DictionaryFormat::kParameterFile;  // of its parameter text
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
  Condition parsed;
  ConditionSyntaxError error;
  if (const std::string* none = read_conditions(document.conditions, &parsed, &error))
    throw bad_partial(name, "it holds a condition that is none: '" + *none + "'");
  for (const std::string& list : document.missing_values) {
    std::string variable, fault;
    std::vector<int64_t> codes;
    if (!read_missing_values(list, &variable, &codes, &fault))
      throw bad_partial(name, "it holds missing values that are none: '" + list + "'");
  }
  std::vector<std::string> grouped;
  for (const std::string& list : document.code_groups) {
    std::string variable, fault;
    std::vector<CodeGroup> groups;
    if (!read_code_groups(list, &variable, &groups, &fault) ||
        std::find(grouped.begin(), grouped.end(), variable) != grouped.end())
      throw bad_partial(name, "it holds groups that are none: '" + list + "'");
    grouped.push_back(variable);
  }
  ParameterFileOptions reading;
  reading.name = document.parameter_file;
  reading.open_data_file = false;
  const TabulationSettings& settings = replay->settings;
  RunPlan& plan = replay->plan;
  replaying(name, [&] {
    replay->format =
        read_settings_text(document.parameter_text, reading, &replay->settings, nullptr);
    std::optional<HierarchyScan> hierarchy;
    if (std::string fault; !choose_unit(document.unit, &replay->settings, &hierarchy, &fault))
      throw bad_partial(name, fault);
    if (hierarchy.has_value() != (document.counts.other_record_types >= 0))
      throw bad_partial(name, "its counts are not those of its parameter text's record types");
    add_missing_values(document.missing_values, &replay->settings);
    add_code_groups(document.code_groups, &replay->settings);
    plan = resolve_run(settings, document.tables, parsed, document.weight_field,
                       document.weight_decimals);
    resolve_replicate_weights(settings, document.replicate_weights, document.weight_decimals,
                              &plan);
    if (hierarchy) check_unit_variables(*hierarchy, settings, plan, document.weight_field);
  });
  if (plan.count.replicate_weights.size() != static_cast<size_t>(document.counts.replicates))
    throw bad_partial(name, "its cells sum " + std::to_string(document.counts.replicates) +
                                " replicate weights, but its replicate weights name " +
                                std::to_string(plan.count.replicate_weights.size()));
  check_partial_weighting(document, settings, name);
  replaying(name, [&] { set_weighting(settings, document.weighted, &plan); });
  const WeightField* by_field = plan.count.weight_field ? &*plan.count.weight_field : nullptr;
  plan.count.include_missing = document.include_missing;
  check_partial_counts(document, settings, plan.count.tables,
                       required_case_conditions(plan.count.condition), by_field,
                       name);
  CountingSettings worked_out =
      counting_settings(settings, plan.count.tables, plan.count.condition, document.weighted,
                        by_field, partial_counts_lines(document), plan.count.replicate_weights,
                        document.include_missing);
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
    if (lines != (!command_line.format->classic_layout))
      throw partial_of_other_reports(names[i], lines);
    settings.push_back(documents[i].settings);
    // The records counted are those of one record type: the same in each.
    if (documents[i].unit) settings.back().emplace_back("unit", *documents[i].unit);
    std::sort(settings.back().begin(), settings.back().end());
  }
  const std::vector<size_t> order = merge_order(documents, settings, names);
  RunCounts counts = add_partial_counts(documents, order, names);
  const PartialDocument& first = documents[order.front()];
  const Replay& replay = replays[order.front()];
  const WeightField* by_field =
      replay.plan.count.weight_field ? &*replay.plan.count.weight_field : nullptr;
  // Partials of standard input that held no records, as one run over it, note so.
  bool no_records = !command_line.quiet;
  for (const PartialDocument& document : documents) no_records &= document.data.name == "-";
  for (const TableCounts& table : counts.tables)
    no_records &= table.cells.empty() && table.missing == 0 && table.filtered == 0 &&
                  table.invalid_weight == 0;
  ReportNames report_names{first.parameter_file, first.data.name, first.conditions,
                           first.missing_values, std::string(dictionary_kind(replay.format)),
                           command_line.arguments, first.code_groups};
  print_report(streams, command_line, report_names, replay.settings, replay.plan.count.tables,
               first.weighted, by_field, &counts);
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

namespace {

// A run that tabulates, its conditions read.
int run_tables(const CommandLine& command_line, const Condition& parsed_condition,
               const RunStreams& streams, const ScanOptions& options) {
  const bool option_mode = command_line.option_mode;
  const std::optional<std::string>& data_name = command_line.data_file;
  const bool data_is_standard_input = data_name && *data_name == "-";

  ParameterFileOptions reading;
  reading.name = command_line.parameter_file;
  reading.open_data_file =
      !data_name && !command_line.write_parameters && !command_line.list_variables;
  // In option mode a relative data-file name is taken from the parameter file's directory, so
  // that a run gives the same table from any directory.
  if (option_mode) reading.data_directory = directory_of(reading.name);
  const int parameter_fd = open_text_file(reading.name);
  if (parameter_fd < 0) throw cannot_open_parameter_file(reading.name, errno);
  TabulationSettings settings;
  // Option mode reads a dictionary as well, told by its content; classic mode only parameter
  // files. A partial holds the parameter file (or dictionary) whole, for the merge to read.
  std::string parameter_text;
  DictionaryFormat format = DictionaryFormat::kParameterFile;
  if (!option_mode) {
    read_parameter_file(parameter_fd, &settings, reading);
  } else {
    Dictionary dictionary;
    if (command_line.partial) {
      if (!read_whole(parameter_fd, &parameter_text))
        throw cannot_open_parameter_file(reading.name, errno);
      format = read_settings_text(parameter_text, reading, &settings, &dictionary);
    } else {
      format = read_settings_file(parameter_fd, reading, &settings, &dictionary);
    }
    if (command_line.list_variables)
      return print_only(streams, variable_list(settings, command_line.format->name), kExitSuccess);
    if (command_line.write_parameters) {
      if (format == DictionaryFormat::kParameterFile)
        return option_error(streams, "--write-parameters: '" + reading.name +
                                         "' is a parameter file already, not a dictionary");
      if (dictionary.hierarchical)
        throw unsupported_in_dictionary({reading.name, dictionary.hierarchy_line},
                                        dictionary_kind(format),
                                        "--write-parameters of several record types (a "
                                        "parameter file describes records of one kind)");
      return print_only(streams,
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
  if (!command_line.index_dir.empty()) {
    data.index_dir = command_line.index_dir;
    data.warn = [&streams](const std::string& line) {
      put_text(streams.err, "keldo: " + line + "\n");
    };
  }

  std::optional<HierarchyScan> hierarchy;
  if (std::string fault; !choose_unit(command_line.unit, &settings, &hierarchy, &fault))
    return option_error(streams, fault);
  if (hierarchy && command_line.strict)
    return option_error(streams, "--strict cannot be given with a dictionary of several "
                                 "record types");
  if (hierarchy && (command_line.partial ? command_line.classic_chosen
                                         : command_line.format->classic_layout))
    return option_error(streams, "a dictionary of several record types needs a report of every "
                                 "code: give --output-format=FORMAT with a format other than "
                                 "classic");
  add_missing_values(command_line.missing_values, &settings);
  add_code_groups(command_line.code_groups, &settings);
  RunPlan run = resolve_run(settings, command_line.tables, parsed_condition,
                            command_line.weight_field, command_line.weight_decimals);
  resolve_replicate_weights(settings, command_line.replicate_weights,
                            command_line.weight_decimals, &run);
  if (hierarchy) check_unit_variables(*hierarchy, settings, run, command_line.weight_field);
  const std::vector<int>& rows = run.rows;
  const std::vector<std::optional<int>>& columns = run.columns;
  const Condition& condition = run.count.condition;
  const CaseFilter& filter = settings.filter;

  // A weight field weights every case by its own number: the weights section is not used.
  const WeightField* by_field = run.count.weight_field ? &*run.count.weight_field : nullptr;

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
      // Outside the classic reports, standard output holds the report alone, and so does the
      // file of -o: the question's line feeds go with the question.
      weighted = ask_weighting_question(command_line.format->classic_layout &&
                                                !command_line.partial &&
                                                !command_line.output_file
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

  set_weighting(settings, weighted, &run);
  const std::vector<TableRequest>& requests = run.count.tables;
  ScanOptions scan = options;
  if (command_line.threads > 0) scan.threads = command_line.threads;
  if (hierarchy) scan.hierarchy = &*hierarchy;
  // The reports of every code count whole lines, the classic ones their records of 256. A
  // partial is counted for the reports of every code unless made for the classic layout.
  scan.whole_lines = command_line.partial ? !command_line.classic_chosen
                                          : !command_line.format->classic_layout;
  // Every field the run reads: the tables', the conditions', the if line's, the weights'. (A
  // weight field's numbers have rules of their own: what is not one is an invalid weight.)
  std::vector<StrictField> strict_fields;
  if (command_line.strict) {
    std::vector<int> checked;
    for (size_t i = 0; i < rows.size(); ++i) {
      checked.push_back(rows[i]);
      if (columns[i]) checked.push_back(*columns[i]);
      for (const int layer : run.layers[i]) checked.push_back(layer);
    }
    for (const ConditionNode& node : condition.nodes)
      if (node.is_test()) checked.push_back(node.variable);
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
  CountPlan& plan = run.count;
  plan.include_missing = command_line.include_missing;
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
    document.missing_values = command_line.missing_values;
    document.code_groups = command_line.code_groups;
    document.include_missing = command_line.include_missing;
    document.weighted = weighted;
    document.weight_field = command_line.weight_field;
    if (by_field) document.weight_decimals = by_field->decimals;
    document.replicate_weights = command_line.replicate_weights;
    document.settings =
        counting_settings(settings, requests, condition, weighted, by_field, scan.whole_lines,
                          plan.replicate_weights, command_line.include_missing);
    document.data.name = report_data_name;
    if (command_line.has_range) {
      document.data.is_range = true;
      document.data.size = data.size;
      document.data.begin = std::min(command_line.range_begin, data.size);
      document.data.end = std::min(command_line.range_end.value_or(data.size), data.size);
    }
    document.counts = count_run(plan, settings, &data, scan);
    if (hierarchy) {
      document.unit = hierarchy->types.types[static_cast<size_t>(hierarchy->unit)].code;
      document.counts.other_record_types = hierarchy->other_records;
    }
    close_data();
    document.data.ended_at_ctrl_z = document.counts.ended_at_ctrl_z;
    // The merge prints the notes, that of standard input without records too.
    return print_only(streams, write_partial(document), kExitSuccess);
  }
  // The classic reports show only the classic codes.
  plan.classic_codes_only = command_line.format->classic_layout;
  RunCounts counts = count_run(plan, settings, &data, scan);
  if (hierarchy) counts.other_record_types = hierarchy->other_records;
  close_data();
  ReportNames report_names{reading.name, report_data_name, command_line.conditions,
                           command_line.missing_values, std::string(dictionary_kind(format)),
                           command_line.arguments, command_line.code_groups};
  print_report(streams, command_line, report_names, settings, requests, weighted, by_field,
               &counts);
  if (no_records) print_no_records_note(streams);
  return kExitSuccess;
}

}  // namespace

int run_keldo(const CommandLine& command_line, const RunStreams& streams,
              const ScanOptions& options) {
  switch (command_line.action) {
    case Action::kHelp: return print_only(streams, help_text(), kExitSuccess);
    case Action::kVersion:
      return print_only(streams, "keldo " KELDO_VERSION "\n", kExitSuccess);
    case Action::kUsage: return print_only(streams, kUsageText, kExitUsage);
    case Action::kOptionError: return option_error(streams, command_line.error);
    case Action::kTabulate: break;
  }
  // The conditions are read before any file is opened: a usage error comes first.
  Condition parsed_condition;
  ConditionSyntaxError syntax;
  if (const std::string* none = read_conditions(command_line.conditions, &parsed_condition, &syntax))
    return option_error(streams, "invalid condition: " + syntax.what + "\n" +
                                     syntax_error_text(*none, syntax));
  for (const std::string& list : command_line.missing_values) {
    std::string name, fault;
    std::vector<int64_t> codes;
    if (!read_missing_values(list, &name, &codes, &fault))
      return option_error(streams, "invalid missing values '" + list + "': " + fault);
  }
  std::vector<std::string> grouped;
  for (const std::string& list : command_line.code_groups) {
    std::string name, fault;
    std::vector<CodeGroup> groups;
    if (!read_code_groups(list, &name, &groups, &fault))
      return option_error(streams, "invalid groups '" + list + "': " + fault);
    if (std::find(grouped.begin(), grouped.end(), name) != grouped.end())
      return option_error(streams, "--group: '" + name + "' has groups already");
    grouped.push_back(name);
  }
  // Groups make codes of their own, which the classic reports do not show.
  if (!command_line.code_groups.empty() && command_line.format->classic_layout)
    return option_error(streams,
                        "--group needs a report of every code: give --output-format=FORMAT "
                        "with a format other than classic");
  // The classic reports never show a missing value.
  if (command_line.include_missing && command_line.format->classic_layout)
    return option_error(streams, "--include-missing cannot be given with --output-format=classic");
  // The classic reports have no layers.
  const bool layered = std::any_of(command_line.tables.begin(), command_line.tables.end(),
                                   [](const TableSpec& table) { return !table.layers.empty(); });
  if (layered && (command_line.partial ? command_line.classic_chosen
                                       : command_line.format->classic_layout))
    return option_error(streams,
                        "a table with layers needs a report of every code: give "
                        "--output-format=FORMAT with a format other than classic");
  // A format that is not text is not written to a terminal.
  const ReportFormat& format = *command_line.format;
  const bool writes_report =
      !command_line.partial && !command_line.write_parameters && !command_line.list_variables;
  if (format.binary && writes_report && !command_line.output_file &&
      ::isatty(fileno(streams.out)))
    return option_error(streams, "--output-format=" + std::string(format.name) +
                                     " writes no text for a terminal: give -o FILE, or "
                                     "redirect standard output to a file or a pipe");
  const auto run = [&](const RunStreams& to) {
    return command_line.merge
               ? run_merge(command_line, to)
               : run_tables(command_line, parsed_condition, to, options);
  };
  if (!command_line.output_file) return run(streams);
  // The report goes to a temporary file that only a whole report replaces FILE with.
  OutputFile output = open_output_file(*command_line.output_file);
  RunStreams to_file = streams;
  to_file.out = output.file;
  to_file.out_name = output.name;
  int status = kExitFatal;
  try {
    status = run(to_file);
  } catch (...) {
    discard_output_file(&output);
    throw;
  }
  if (status == kExitSuccess)
    commit_output_file(&output);
  else
    discard_output_file(&output);
  return status;
}

int run_keldo(int argc, const char* const* argv, const RunStreams& streams,
              const ScanOptions& options) {
  return run_keldo(parse_command_line(argc, argv), streams, options);
}

}  // namespace keldo
