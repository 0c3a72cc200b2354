/*
 * Turns argc and argv into one CommandLine value and makes the text of --help.
 * parse_command_line() picks a reader by the first argument: read_classic() goes by the count of
 * arguments, while read_options() runs a getopt_long loop and then checks how the options fit
 * together. The first fault found ends the reading and comes back as a value made by
 * option_error_line(), so nothing is printed here. The formats table feeds both the help lines and
 * the --NAME options, whose numbers read_options() turns back into rows of that table. The scan
 * uses getopt_long's global variables, so two calls must not overlap in time.
 */
#include "command_line.h"
#include "command_help.h"

#include "replicate_options.h"
#include "tables.h"
#include "text.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace keldo {

namespace {

// The lines of --help on the report formats, made from the formats table: --output-format's,
// wrapped at 83 columns under its text, and one for each format's option of its own.
std::string format_help() {
  // Row 0 is left out because the paragraph below writes "or classic" itself. Row 1 is marked as
  // the default, while read_options() finds its default by the name "pretty", so that format must
  // stay in row 1 for the help to be true.
  std::string others;
  const std::span<const ReportFormat> formats = report_formats();
  for (size_t i = 1; i < formats.size(); ++i) {
    if (i > 1) others += ", ";
    others += formats[i].name;
    if (i == 1) others += " (the default)";
  }
  std::string paragraph =
      "      --output-format=FORMAT  {NAMES} or classic: the reports of "
      "classic mode; every format but classic counts every code of whole lines of any length, in 64 bits, and "
      "gives each table's missing and filtered cases";
  paragraph.replace(paragraph.find("{NAMES}"), 7, others);
  constexpr size_t kWidth = 83, kIndent = 27;
  std::string out, line;
  // The leading spaces go into the line at once: the loop splits at single spaces and would take
  // them for empty words.
  size_t at = paragraph.find_first_not_of(' ');
  line = paragraph.substr(0, at);
  bool first = true;
  while (at < paragraph.size()) {
    size_t end = paragraph.find(' ', at);
    if (end == std::string::npos) end = paragraph.size();
    // Two spaces in a row give an empty word, which adds just one space to the line. This is how
    // the double gap after FORMAT survives the wrapping.
    const std::string_view word(paragraph.data() + at, end - at);
    if (first) {
      line.append(word);
      first = false;
    } else if (line.size() + 1 + word.size() > kWidth) {
      // The 1 in the test is the space before the word: a line of 80 characters still takes a word
      // of 2 (80 + 1 + 2 = 83), but a word of 3 begins a new line.
      out += line + "\n";
      line = std::string(kIndent, ' ').append(word);
    } else {
      line.append(" ").append(word);
    }
    at = end + 1;
  }
  // The last line gets no line break, since the option lines below each bring one in front. The
  // whole text therefore ends without one.
  out += line;
  for (const ReportFormat& format : formats) {
    if (format.shorthand_help == nullptr) continue;
    std::string option = "      --{NAME}{PAD}the same as --output-format={NAME}";
    const std::string name(format.name);
    option.replace(option.find("{NAME}"), 6, name);
    // The 8 is the length of the six spaces and "--" before the name. For csv that makes 8 + 3 =
    // 11 characters, so 14 spaces follow and the text starts after 25.
    option.replace(option.find("{PAD}"), 5,
                   std::string(std::max<size_t>(1, 25 - (8 + name.size())), ' '));
    // The first {NAME} has been replaced by now, so the same search finds the second one.
    option.replace(option.find("{NAME}"), 6, name);
    out += "\n" + option + format.shorthand_help;
  }
  return out;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. The
// template must contain {FORMATS}: without it find() returns npos and replace() throws
// std::out_of_range. The 9 is the length of that placeholder.
const std::string& help_text() {
  static const std::string text = [] {
    std::string t = kHelpTemplate;
    t.replace(t.find("{FORMATS}"), 9, format_help());
    return t;
  }();
  return text;
}

namespace {

// Decides by the count of arguments alone, and has no error of its own: a count outside 1 to 3
// returns the untouched CommandLine, whose action is kUsage and whose tables are empty. Names are
// kept as written, and the parameter file keeps its default unless an argument replaces it.
CommandLine read_classic(int argc, const char* const* argv) {
  CommandLine line;
  const int count = argc - 1;
  if (count < 1 || count > 3) return line;
  line.action = Action::kTabulate;
  TableSpec table{argv[1], std::nullopt, {}};
  // Only with two arguments does a hyphen matter: "age -study.par" names the file study.par, and
  // "age -" an empty file name. With three, the second is the column even if it begins with a
  // hyphen.
  if (count == 2) {
    if (argv[2][0] == '-')
      line.parameter_file = argv[2] + 1;
    else
      table.column = argv[2];
  } else if (count == 3) {
    // The third argument's first character is dropped unseen; an empty argument names nothing.
    table.column = argv[2];
    line.parameter_file = argv[3][0] != '\0' ? argv[3] + 1 : "";
  }
  line.tables.push_back(std::move(table));
  return line;
}

// Numbers for options without a short letter. They start above CHAR_MAX so that none can equal a
// letter returned by getopt_long. The order matters: read_options() compares ranges of these
// values and subtracts from them, and kFormatShorthand must stay last because the numbers after it
// belong to the formats.
enum LongOnly : int {
  kHelpOption = CHAR_MAX + 1,
  kVersionOption,
  kOutputFormatOption,
  kPercentOption,
  kZerosOption,
  kSortOption,
  kWidthOption,
  kMissingOption,
  kGroupOption,
  kIncludeMissingOption,
  kStrictOption,
  kWeightFieldOption,
  kWeightDecimalsOption,
  kUnitOption,
  kWriteParametersOption,
  kListVariablesOption,
  kPartialOption,
  kRangeOption,
  kMergeOption,
  kIndexDirOption,
  kReplicateWeightsOption,
  kReplicateMethodOption,  // and the rest of the design's options, in this order
  kReplicateScaleOption,
  kReplicateCentreOption,
  kConfidenceOption,
  kFormatShorthand,  // --NAME of the format of that index in report_formats(), and on
};

// The null third member makes getopt_long return the fourth. An option with a short form carries
// its letter there, so both spellings reach the same case in read_options(). The entry without a
// name ends the list for getopt_long and for the loops here.
const option kFixedOptions[] = {
    {"parameters", required_argument, nullptr, 'p'},
    {"data", required_argument, nullptr, 'd'},
    {"table", required_argument, nullptr, 't'},
    {"if", required_argument, nullptr, 'i'},
    {"weighted", no_argument, nullptr, 'w'},
    {"unweighted", no_argument, nullptr, 'u'},
    {"threads", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"output", required_argument, nullptr, 'o'},
    {"output-format", required_argument, nullptr, kOutputFormatOption},
    {"percent", required_argument, nullptr, kPercentOption},
    {"zeros", no_argument, nullptr, kZerosOption},
    {"sort", required_argument, nullptr, kSortOption},
    {"width", required_argument, nullptr, kWidthOption},
    {"missing", required_argument, nullptr, kMissingOption},
    {"group", required_argument, nullptr, kGroupOption},
    {"include-missing", no_argument, nullptr, kIncludeMissingOption},
    {"strict", no_argument, nullptr, kStrictOption},
    {"weight-field", required_argument, nullptr, kWeightFieldOption},
    {"weight-decimals", required_argument, nullptr, kWeightDecimalsOption},
    {"unit", required_argument, nullptr, kUnitOption},
    {"write-parameters", no_argument, nullptr, kWriteParametersOption},
    {"list-variables", no_argument, nullptr, kListVariablesOption},
    {"partial", no_argument, nullptr, kPartialOption},
    {"range", required_argument, nullptr, kRangeOption},
    {"merge", no_argument, nullptr, kMergeOption},
    {"index-dir", required_argument, nullptr, kIndexDirOption},
    {"replicate-weights", required_argument, nullptr, kReplicateWeightsOption},
    {"replicate-method", required_argument, nullptr, kReplicateMethodOption},
    {"replicate-scale", required_argument, nullptr, kReplicateScaleOption},
    {"replicate-centre", required_argument, nullptr, kReplicateCentreOption},
    {"confidence", required_argument, nullptr, kConfidenceOption},
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// The long options: the fixed ones, with each format's option of its own after
// --output-format.
const option* long_options() {
  // Made once and never changed afterwards, so the pointer returned stays good between calls.
  // getopt_long reads the names as C strings, so those of the formats table must end in a null
  // character and live as long as this vector.
  static const std::vector<option> options = [] {
    std::vector<option> all;
    for (const option* o = kFixedOptions; o->name != nullptr; ++o) {
      all.push_back(*o);
      // The shorthands go in right after --output-format, which also sets the order in which an
      // ambiguous abbreviation lists them. The number uses the index in the whole table, so a
      // format without a shorthand leaves a gap instead of shifting the others.
      if (o->val != kOutputFormatOption) continue;
      const std::span<const ReportFormat> formats = report_formats();
      for (size_t i = 0; i < formats.size(); ++i)
        if (formats[i].shorthand_help != nullptr)
          all.push_back({formats[i].name.data(), no_argument, nullptr,
                         kFormatShorthand + static_cast<int>(i)});
    }
    all.push_back({nullptr, 0, nullptr, 0});
    return all;
  }();
  return options.data();
}
// "+": POSIX order, options end at the first operand. ":": a missing argument is told apart.
constexpr const char* kShortOptions = "+:p:d:t:i:wuj:qo:";

// The long option that `name` names: itself, or the one option it abbreviates.
std::string full_name(std::string_view name) {
  // "tab" gives "table", as only one option begins with it. With no match or several, the name
  // comes back as it was given.
  const option* found = nullptr;
  int matches = 0;
  for (const option* o = long_options(); o->name != nullptr; ++o) {
    // An exact name wins over longer ones that begin with it: "output" is itself, although
    // "output-format" begins the same way.
    if (name == o->name) return o->name;
    if (std::string_view(o->name).starts_with(name)) {
      found = o;
      ++matches;
    }
  }
  return matches == 1 ? found->name : std::string(name);
}

// The message getopt_long would print for the option that failed at argv[index], whose short
// option (or long option's value) is `option_char` (0 when getopt_long knows no such option).
std::string option_error(int result, int option_char, const char* argument) {
  const std::string_view arg = argument != nullptr ? argument : "";
  const bool long_form = arg.starts_with("--");
  // The name ends at the first "=", so "--quiet=yes" gives "quiet". Without "=", find() returns
  // npos, the length becomes huge and substr() cuts it to the rest of the argument.
  const std::string_view name = long_form ? arg.substr(2, arg.find('=') - 2) : std::string_view();
  if (result == ':') {
    if (long_form) return "option '--" + full_name(name) + "' requires an argument";
    return "option requires an argument -- '" + std::string(1, static_cast<char>(option_char)) +
           "'";
  }
  if (long_form) {
    // A long option that getopt_long did recognize can only have failed here by being given a
    // value it does not take.
    if (option_char != 0) return "option '--" + full_name(name) + "' doesn't allow an argument";
    // An abbreviation that fits several options, or no option at all.
    std::string possible;
    int matches = 0;
    for (const option* o = long_options(); o->name != nullptr; ++o)
      if (std::string_view(o->name).starts_with(name)) {
        possible += " '--" + std::string(o->name) + "'";
        ++matches;
      }
    // One match cannot be ambiguous, and none leaves the list empty, so both go on to the plain
    // message. For "--t=x" the list holds --table, --threads and --tsv.
    if (matches > 1)
      return "option " + quoted(arg) + " is ambiguous; possibilities:" + possible;
    return "unrecognized option " + quoted(arg);
  }
  return "invalid option -- '" + std::string(1, static_cast<char>(option_char)) + "'";
}

// A table operand or -t argument: ROW, ROW,COL or ROW,COL,LAYER[,LAYER]...
TableSpec table_spec(std::string_view text) {
  // "a" gives only a row; "a,b,c,d" gives row a, column b and layers c and d. Empty parts are
  // kept, so "a," has a column whose name is empty, which differs from having no column. The count
  // of layers is checked by the caller.
  TableSpec table;
  size_t comma = text.find(',');
  table.row = std::string(text.substr(0, comma));
  for (int part = 1; comma != std::string_view::npos; ++part) {
    text.remove_prefix(comma + 1);
    comma = text.find(',');
    std::string name(text.substr(0, comma));
    if (part == 1)
      table.column = std::move(name);
    else
      table.layers.push_back(std::move(name));
  }
  return table;
}

// Starts from a new CommandLine, so whatever had been read before the fault is dropped and the
// caller gets only the mode, the action and the message.
CommandLine option_error_line(std::string message) {
  CommandLine line;
  line.option_mode = true;
  line.action = Action::kOptionError;
  line.error = std::move(message);
  return line;
}

// A byte offset of --range: decimal digits only, of a number up to INT64_MAX.
enum class Offset { kRead, kNone, kTooLarge };
// Writes *offset only when it returns kRead. A character that is not a digit gives kNone even
// after the number has grown too large, because the loop goes on to the end of the text. Leading
// zeros are accepted.
Offset read_offset(std::string_view text, int64_t* offset) {
  if (text.empty()) return Offset::kNone;
  int64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return Offset::kNone;
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With value 922337203685477580, a
    // digit 7 passes, since (INT64_MAX - 7) / 10 is that same number; a digit 8 lowers the limit
    // by one and is too large.
    too_large = too_large || value > (INT64_MAX - digit) / 10;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return Offset::kTooLarge;
  *offset = value;
  return Offset::kRead;
}

// The options that --merge cannot take, with the name each is reported by: the partials hold
// the tables, the settings and what data was read.
struct MergeConflicts {
  const char* given = nullptr;  // the first such option given
  void note(const char* name) {
    // Later options do not replace the first, so the message names the one that stands earliest on
    // the command line.
    if (given == nullptr) given = name;
  }
};

// Works in two stages. The loop reads each option and refuses values that are wrong in themselves;
// the checks after it refuse combinations, which can only be judged once every option is known, as
// options come in any order.
CommandLine read_options(int argc, const char* const* argv) {
  CommandLine line;
  line.option_mode = true;
  line.action = Action::kTabulate;
  line.format = find_report_format("pretty");
  std::vector<TableSpec> extra_tables;
  bool weighted = false, unweighted = false;
  MergeConflicts conflicts;
  const char* report_option = nullptr;  // the first option that shapes a report
  const char* design_option = nullptr;  // the first option of the replicates' design
  // getopt_long permutes nothing in POSIX order, but takes a writable argument vector.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);
  // Stops getopt_long from printing to standard error; option_error() words the message instead,
  // for the caller to show.
  opterr = 0;
  optind = 0;  // start afresh: the scanner keeps state between calls
  for (;;) {
    // The index of the argument about to be scanned, needed later to name one that fails. At the
    // first call optind is 0, but scanning begins at argument 1.
    const int before = optind == 0 ? 1 : optind;
    int long_index = -1;
    const int c = getopt_long(argc, args.data(), kShortOptions, long_options(), &long_index);
    // Reached at the first operand, after "--" or at the end. From here on optind is the index of
    // the first operand.
    if (c == -1) break;
    // A partial may be made for the classic layout: its records are those of the classic
    // reports.
    const bool classic_layout = c == kOutputFormatOption && std::string_view(optarg) == "classic";
    // Remembers the first option that a partial cannot take. These options have no short form, so
    // long_index has been set, and the table gives the full name even for an abbreviation such as
    // --perc. --replicate-weights lies outside the range on purpose: a partial may have it.
    if (report_option == nullptr && !classic_layout &&
        (c == kOutputFormatOption || c >= kFormatShorthand || c == kPercentOption ||
         c == kZerosOption || c == kSortOption || c == kWidthOption ||
         (c >= kReplicateMethodOption && c <= kConfidenceOption)))
      report_option = long_options()[long_index].name;
    switch (c) {
      case 'p':
        line.parameter_file = optarg;
        conflicts.note("--parameters");
        break;
      case 'd':
        line.data_file = std::string(optarg);
        conflicts.note("--data");
        break;
      // ROW,COL,LAYER has two commas, one before the column and one before the layer, hence the
      // limit of 1 + kMostLayers.
      case 't':
        // A table of a row, a column and its layers at most.
        if (std::count(optarg, optarg + std::strlen(optarg), ',') > 1 + kMostLayers)
          return option_error_line("invalid table " + quoted(optarg) +
                                   ": a table is ROW, ROW,COL or ROW,COL,LAYER with at most " +
                                   std::to_string(kMostLayers) + " layers");
        // Kept apart from line.tables, because the table of the operands is printed first and is
        // not known until the loop ends.
        extra_tables.push_back(table_spec(optarg));
        conflicts.note("--table");
        break;
      case 'i':
        line.conditions.emplace_back(optarg);
        conflicts.note("--if");
        break;
      case 'w':
        weighted = true;
        conflicts.note("--weighted");
        break;
      case 'u':
        unweighted = true;
        conflicts.note("--unweighted");
        break;
      case 'q': line.quiet = true; break;
      case 'o':
        if (*optarg == '\0') return option_error_line("an empty output file name: give -o FILE");
        // "-" is standard output, as "-" of --data is standard input.
        line.output_file = std::string_view(optarg) == "-" ? std::nullopt
                                                           : std::optional<std::string>(optarg);
        break;
      case 'j': {
        // strtol sets errno only on failure, so an older value must be cleared first. end ==
        // optarg means no digits at all, and a character left at end refuses "2x". Zero is refused
        // too, although the field's default 0 means all threads.
        errno = 0;
        char* end = nullptr;
        const long n = std::strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || n < 1 || n > INT_MAX)
          return option_error_line("invalid number of threads: " + quoted(optarg));
        line.threads = static_cast<int>(n);
        break;
      }
      case kOutputFormatOption: {
        const ReportFormat* format = find_report_format(optarg);
        if (format == nullptr)
          return option_error_line("invalid output format " + quoted(optarg) + ": write " +
                                   report_format_names());
        line.format = format;
        if (format->classic_layout) line.classic_chosen = true;
        break;
      }
      case kStrictOption:
        line.strict = true;
        conflicts.note("--strict");
        break;
      case kPartialOption:
        line.partial = true;
        conflicts.note("--partial");
        break;
      // Notes no conflict and checks nothing yet, so options before and after --merge are treated
      // alike.
      case kMergeOption: line.merge = true; break;
      case kIndexDirOption:
        if (*optarg == '\0')
          return option_error_line("an empty index directory: give --index-dir=DIR");
        line.index_dir = optarg;
        conflicts.note("--index-dir");
        break;
      case kRangeOption: {
        const std::string_view text = optarg;
        // "100:2000" gives both ends and "0:" only a start. "5" has no colon and ":5" an empty
        // start, and both are refused as kNone. A second colon lands in the END text and is
        // refused there as not a digit.
        const size_t colon = text.find(':');
        int64_t end = 0;
        const bool has_end = colon != std::string_view::npos && colon + 1 < text.size();
        const Offset begin_read = colon == std::string_view::npos
                                      ? Offset::kNone
                                      : read_offset(text.substr(0, colon), &line.range_begin);
        const Offset end_read = has_end ? read_offset(text.substr(colon + 1), &end) : Offset::kRead;
        if (begin_read == Offset::kTooLarge || end_read == Offset::kTooLarge)
          return option_error_line("invalid range " + quoted(optarg) +
                                   ": an offset is too large (at most " +
                                   std::to_string(INT64_MAX) + ")");
        // END equal to START passes and selects no line: "7:7" is an empty range. END is compared
        // only when given, since otherwise end is still 0.
        if (begin_read != Offset::kRead || end_read != Offset::kRead ||
            (has_end && end < line.range_begin))
          return option_error_line("invalid range " + quoted(optarg) +
                                   ": write START:END, byte offsets with START <= END (END "
                                   "may be left out)");
        line.has_range = true;
        line.range_end = has_end ? std::optional<int64_t>(end) : std::nullopt;
        conflicts.note("--range");
        break;
      }
      case kWeightFieldOption:
        line.weight_field = std::string(optarg);
        conflicts.note("--weight-field");
        break;
      case kUnitOption:
        if (*optarg == '\0') return option_error_line("--unit needs a record type");
        line.unit = std::string(optarg);
        conflicts.note("--unit");
        break;
      case kWeightDecimalsOption: {
        const std::string_view text = optarg;
        if (text.size() != 1 || text[0] < '0' || text[0] > '9')
          return option_error_line("invalid number of weight decimals: " + quoted(optarg) +
                                   " (0 to 9)");
        line.weight_decimals = text[0] - '0';
        conflicts.note("--weight-decimals");
        break;
      }
      case kReplicateWeightsOption:
      case kReplicateMethodOption:
      case kReplicateScaleOption:
      case kReplicateCentreOption:
      case kConfidenceOption: {
        // Turns the option into an index from 0, used both as a ReplicateOption and into
        // kReplicateOptionNames. The five enumerators must therefore keep the same order as those
        // two.
        const int which = c - kReplicateWeightsOption;
        std::string fault;
        if (!read_replicate_option(static_cast<ReplicateOption>(which), optarg,
                                   &line.replicate_weights, &line.replicate_design, &fault))
          return option_error_line(fault);
        if (c != kReplicateWeightsOption && design_option == nullptr)
          design_option = kReplicateOptionNames[which];
        // The design's options shape the report: a merge takes them.
        if (c == kReplicateWeightsOption) conflicts.note(kReplicateOptionNames[which]);
        break;
      }
      case kWriteParametersOption:
        line.write_parameters = true;
        conflicts.note("--write-parameters");
        break;
      case kListVariablesOption:
        line.list_variables = true;
        conflicts.note("--list-variables");
        break;
      case kZerosOption: line.zeros = true; break;
      case kGroupOption:
        line.code_groups.emplace_back(optarg);
        conflicts.note("--group");
        break;
      case kMissingOption:
        line.missing_values.emplace_back(optarg);
        conflicts.note("--missing");
        break;
      case kIncludeMissingOption:
        line.include_missing = true;
        conflicts.note("--include-missing");
        break;
      case kWidthOption: {
        errno = 0;
        char* end = nullptr;
        const long n = std::strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || n < 20 || n > 100000)
          return option_error_line("invalid width " + quoted(optarg) +
                                   ": write a number of characters from 20 to 100000");
        line.width = static_cast<int>(n);
        break;
      }
      case kSortOption: {
        const std::string_view order = optarg;
        if (order != "code" && order != "count")
          return option_error_line("invalid order " + quoted(optarg) + ": write code or count");
        line.sort_by_count = order == "count";
        break;
      }
      case kPercentOption: {
        // A list replaces the default of column percentages instead of adding to it, and a later
        // --percent replaces an earlier one. "row,total" sets two flags in two passes; "row,"
        // fails at its empty second item.
        line.row_percent = line.column_percent = line.total_percent = false;
        std::string_view list = optarg;
        for (;;) {
          const size_t comma = list.find(',');
          const std::string_view item = list.substr(0, comma);
          if (item == "row") {
            line.row_percent = true;
          } else if (item == "column") {
            line.column_percent = true;
          } else if (item == "total") {
            line.total_percent = true;
          } else {
            return option_error_line("invalid percentages " + quoted(optarg) +
                                     ": write row, column or total, separated by commas");
          }
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
        break;
      }
      // Returns at once: options after --help are not read, and the checks below are skipped, so
      // no table is needed. A faulty option before it is still reported.
      case kHelpOption: line.action = Action::kHelp; return line;
      case kVersionOption: line.action = Action::kVersion; return line;
      default: {
        // The "?" and ":" that getopt_long returns for a fault are plain characters, below this
        // limit, so they fall through to the error below.
        if (c >= kFormatShorthand) {
          line.format = &report_formats()[static_cast<size_t>(c - kFormatShorthand)];
          break;
        }
        // The argument that failed: getopt_long has moved past it, or stands inside a cluster
        // of short options.
        const int at = optind > before ? optind - 1 : before;
        // In "-ux", reading u leaves optind at 1 and the fault at x moves it to 2, so 2 - 1 names
        // argument 1. In "-xu" the fault leaves optind at 1, and before names the same argument.
        return option_error_line(option_error(c, optopt, at < argc ? argv[at] : nullptr));
      }
    }
  }
  // Comes before the other checks because a merge ends here: its operands are file names, as many
  // as given, and must not be counted as a row and a column.
  if (line.merge) {
    if (conflicts.given != nullptr)
      return option_error_line(std::string("--merge cannot be given with ") + conflicts.given +
                               ": the partials hold the tables, the settings and the data");
    for (int i = optind; i < argc; ++i) line.partials.emplace_back(argv[i]);
    if (line.partials.empty())
      return option_error_line("no partial: name the partial documents to merge");
    return line;
  }
  if (line.partial && report_option != nullptr)
    return option_error_line(std::string("--partial writes no report, so ") + "--" +
                             report_option + " cannot be given with it: give it to --merge");
  const int operands = argc - optind;
  if (operands > 2) return option_error_line("extra operand " + quoted(argv[optind + 2]));
  if (operands >= 1) {
    TableSpec first{argv[optind], std::nullopt, {}};
    if (operands == 2) first.column = argv[optind + 1];
    line.tables.push_back(std::move(first));
  }
  line.tables.insert(line.tables.end(), extra_tables.begin(), extra_tables.end());
  // Both of these print something about the parameter file and count nothing, so they alone may do
  // without a table.
  if (line.tables.empty() && !line.write_parameters && !line.list_variables)
    return option_error_line("no table: name ROW [COL] or give --table");
  if (weighted && unweighted)
    return option_error_line("--weighted and --unweighted cannot be given together");
  if (line.weight_field && (weighted || unweighted))
    return option_error_line(std::string("--weight-field cannot be given with ") +
                             (weighted ? "--weighted" : "--unweighted"));
  if (line.weight_decimals && !line.weight_field)
    return option_error_line("--weight-decimals needs --weight-field");
  // Checked after the loop, so --replicate-weights may stand before --weight-field on the command
  // line.
  if (!line.replicate_weights.empty() && !line.weight_field)
    return option_error_line("--replicate-weights needs --weight-field: the full-sample weight");
  // A merge's replicate weights are those of its partials.
  if (design_option != nullptr && line.replicate_weights.empty() && !line.merge)
    return option_error_line(std::string(design_option) + " needs --replicate-weights");
  line.weighting = weighted ? Weighting::kWeighted
                   : unweighted ? Weighting::kUnweighted
                                : Weighting::kAsk;
  return line;
}

}  // namespace

// An empty first argument has a null character at index 0 and so means classic mode. A lone "-"
// means option mode, where getopt_long takes it for an operand and it becomes a row name.
bool is_option_mode(int argc, const char* const* argv) { return argc > 1 && argv[1][0] == '-'; }

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine line = is_option_mode(argc, argv) ? read_options(argc, argv)
                                                : read_classic(argc, argv);
  // Done after either reader, so a CommandLine that reports an error or asks for help carries the
  // arguments too.
  line.arguments.assign(argv, argv + argc);
  return line;
}

}  // namespace keldo
