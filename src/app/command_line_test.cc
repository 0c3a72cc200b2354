/*
 * Tests parse_command_line() from the outside: argument lists go in through parse(), and the
 * fields of the returned CommandLine are compared with the expected ones. Most tests walk a table
 * of cases under SCOPED_TRACE, so that a failure tells which case it was. Classic forms come
 * first, then well-formed options, then ranges, partials, merges and output files, and lastly
 * error messages and the replicate options. The messages are compared in full, so a change of
 * wording in the parser or in the replicate options' reader has to be made here as well.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keldo {
namespace {

// Builds what main() would receive: a program name, the arguments and a closing null pointer. The
// count passed is the arguments plus the program name, without the null. The pointers belong to
// args and need to live only during the call, since CommandLine keeps strings of its own.
CommandLine parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"keldo"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()) + 1, argv.data());
}

// The expected file names show which character is lost: "-study.par" gives "study.par" in second
// or third place, while "study.par" in third place gives "tudy.par". Counts of 0, 4 and 5 lie on
// both sides of the accepted 1 to 3 and expect the usage text with the default parameter file.
TEST(ParseCommandLine, ReadsEachClassicFormWhenTheFirstArgumentHasNoHyphen) {
  // No column at all, as opposed to the empty string, which is a column with an empty name. The
  // case with an empty second argument depends on the two being different.
  const std::optional<std::string> kNoColumn;
  const struct {
    const char* name;
    std::vector<std::string> args;
    Action want_action;
    std::string want_row;  // the one table's, when it tabulates
    std::optional<std::string> want_column;
    std::string want_parameter_file;
  } kCases[] = {
      {"one variable", {"age"}, Action::kTabulate, "age", kNoColumn, "tabparm.dat"},
      {"names are kept as written", {"AGE"}, Action::kTabulate, "AGE", kNoColumn, "tabparm.dat"},
      {"a parameter file after a hyphen",
       {"age", "-study.par"},
       Action::kTabulate,
       "age",
       kNoColumn,
       "study.par"},
      {"a lone hyphen names no parameter file", {"age", "-"}, Action::kTabulate, "age", kNoColumn,
       ""},
      {"a second argument of --help is a parameter file",
       {"age", "--help"},
       Action::kTabulate,
       "age",
       kNoColumn,
       "-help"},
      {"two variables", {"age", "sex"}, Action::kTabulate, "age", "sex", "tabparm.dat"},
      {"an empty second argument is an empty column name",
       {"age", ""},
       Action::kTabulate,
       "age",
       "",
       "tabparm.dat"},
      {"two variables and a parameter file",
       {"age", "sex", "-study.par"},
       Action::kTabulate,
       "age",
       "sex",
       "study.par"},
      {"the third argument loses its first character whatever it is",
       {"age", "sex", "xstudy.par"},
       Action::kTabulate,
       "age",
       "sex",
       "study.par"},
      {"even a letter of the name", {"age", "sex", "study.par"}, Action::kTabulate, "age", "sex",
       "tudy.par"},
      {"a third argument of one character names nothing",
       {"age", "sex", "x"},
       Action::kTabulate,
       "age",
       "sex",
       ""},
      {"an empty third argument names nothing",
       {"age", "sex", ""},
       Action::kTabulate,
       "age",
       "sex",
       ""},
      {"no argument", {}, Action::kUsage, "", kNoColumn, "tabparm.dat"},
      {"four arguments", {"age", "sex", "-study.par", "x"}, Action::kUsage, "", kNoColumn,
       "tabparm.dat"},
      {"five arguments", {"a", "b", "c", "d", "e"}, Action::kUsage, "", kNoColumn, "tabparm.dat"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CommandLine line = parse(c.args);
    // Checked for the usage cases too: they belong to classic mode, and so does a command line
    // without arguments.
    EXPECT_FALSE(line.option_mode);
    EXPECT_EQ(line.action, c.want_action);
    EXPECT_EQ(line.parameter_file, c.want_parameter_file);
    EXPECT_EQ(line.weighting, Weighting::kAsk);
    // With a wrong count of arguments there is no table, so the checks below, which read
    // tables[0], must be skipped.
    if (c.want_action != Action::kTabulate) {
      EXPECT_TRUE(line.tables.empty());
      continue;
    }
    // ASSERT and not EXPECT, because the next lines index the first table and must not run on an
    // empty vector.
    ASSERT_EQ(line.tables.size(), size_t{1});
    EXPECT_EQ(line.tables[0].row, c.want_row);
    EXPECT_EQ(line.tables[0].column, c.want_column);
  }
}

// Writes a table the way -t takes it, so the expected tables can be plain strings. An unset column
// leaves no comma, whereas an empty one would give "ROW,". Layers are not written, so a case with
// layers would need a check of its own.
std::string describe(const TableSpec& table) {
  return table.row + (table.column ? "," + *table.column : "");
}

// Covers the ways getopt_long lets an option be written: "-tage" with its value attached,
// "--data=-" with an equals sign, "-qup s.par" as a cluster whose last letter takes the next
// argument, and "--unw" as an abbreviation. In "--if=sex=1" only the first "=" separates, so the
// condition is "sex=1".
TEST(ParseCommandLine, ReadsOptionsWhenTheFirstArgumentBeginsWithAHyphen) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    // Expected in printing order: the operands' table first, wherever the -t options stand, then
    // the -t tables as given. After the first operand nothing is an option, so "-u age -q" expects
    // the table "age,-q" and quiet left false.
    std::vector<std::string> want_tables;  // ROW or ROW,COL
    std::string want_parameter_file;
    std::optional<std::string> want_data;
    std::vector<std::string> want_conditions;
    Weighting want_weighting;
    int want_threads;
    bool want_quiet;
  } kCases[] = {
      {"an option then a one-way table", {"-u", "age"}, {"age"}, "tabparm.dat", std::nullopt,
       {}, Weighting::kUnweighted, 0, false},
      {"an operand pair is a two-way table", {"-w", "age", "sex"}, {"age,sex"}, "tabparm.dat",
       std::nullopt, {}, Weighting::kWeighted, 0, false},
      {"the operand table first, then the -t tables in order",
       {"-t", "sex", "--table=region,sex", "age", "sex"},
       {"age,sex", "sex", "region,sex"}, "tabparm.dat", std::nullopt, {}, Weighting::kAsk, 0,
       false},
      {"only -t tables", {"-tage", "-t", "a,b"}, {"age", "a,b"}, "tabparm.dat", std::nullopt,
       {}, Weighting::kAsk, 0, false},
      {"every option, short and long",
       {"-p", "study.par", "--data=-", "-i", "age > 3", "--if=sex=1", "-j", "4", "--quiet",
        "age"},
       {"age"}, "study.par", "-", {"age > 3", "sex=1"}, Weighting::kAsk, 4, true},
      {"a parameter file name of any length, as given",
       {"--parameters", std::string(300, 'P') + ".dat", "x"}, {"x"},
       std::string(300, 'P') + ".dat", std::nullopt, {}, Weighting::kAsk, 0, false},
      {"options cluster", {"-qup", "s.par", "x"}, {"x"}, "s.par", std::nullopt, {},
       Weighting::kUnweighted, 0, true},
      {"-- ends the options, so a name may begin with a hyphen", {"-u", "--", "-x", "-y"},
       {"-x,-y"}, "tabparm.dat", std::nullopt, {}, Weighting::kUnweighted, 0, false},
      {"options end at the first operand", {"-u", "age", "-q"}, {"age,-q"}, "tabparm.dat",
       std::nullopt, {}, Weighting::kUnweighted, 0, false},
      {"a long option may be abbreviated", {"--unw", "--thr=2", "x"}, {"x"}, "tabparm.dat",
       std::nullopt, {}, Weighting::kUnweighted, 2, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CommandLine line = parse(c.args);
    // Adds the parser's message to the failure, which tells at once why a case was refused. ASSERT
    // leaves the whole test, so later cases are not run.
    ASSERT_EQ(line.action, Action::kTabulate) << line.error;
    EXPECT_TRUE(line.option_mode);
    std::vector<std::string> tables;
    for (const TableSpec& table : line.tables) tables.push_back(describe(table));
    EXPECT_EQ(tables, c.want_tables);
    EXPECT_EQ(line.parameter_file, c.want_parameter_file);
    EXPECT_EQ(line.data_file, c.want_data);
    EXPECT_EQ(line.conditions, c.want_conditions);
    EXPECT_EQ(line.weighting, c.want_weighting);
    EXPECT_EQ(line.threads, c.want_threads);
    EXPECT_EQ(line.quiet, c.want_quiet);
  }
}

// Follows the three features that belong together: a partial may be limited to a range of bytes,
// and a merge reads partials in place of tables. The output file is tested here because it goes
// with all of them.
TEST(ParseCommandLine, ReadsThePartialTheRangeAndTheMerge) {
  // -u settles the weighting here, but the parser does not ask for it: the next two lines parse
  // without one.
  const CommandLine partial = parse({"-u", "--partial", "--range=100:2000", "age"});
  ASSERT_EQ(partial.action, Action::kTabulate) << partial.error;
  EXPECT_TRUE(partial.partial);
  EXPECT_TRUE(partial.has_range);
  EXPECT_EQ(partial.range_begin, 100);
  EXPECT_EQ(partial.range_end, std::optional<int64_t>(2000));

  const CommandLine to_the_end = parse({"--range=0:", "age"});
  ASSERT_EQ(to_the_end.action, Action::kTabulate) << to_the_end.error;
  // has_range is what tells a range was given, as a start of 0 is also the field's default. The
  // end stays unset, which means to the end of the file.
  EXPECT_TRUE(to_the_end.has_range);
  EXPECT_FALSE(to_the_end.partial);
  EXPECT_EQ(to_the_end.range_end, std::nullopt);
  const CommandLine empty = parse({"--range=7:7", "age"});
  // A start equal to the end is accepted as an empty range; only an end below the start is an
  // error.
  EXPECT_EQ(empty.range_end, std::optional<int64_t>(7));
  // Offsets of 19 digits, up to the largest.
  static const struct {
    const char* range;
    // Both ends are tried at INT64_MAX, the last value that fits, and the third case puts zeros in
    // front of 19 digits: the limit is on the number and not on its length. One more than
    // INT64_MAX is tested among the errors.
    int64_t begin, end;
  } kLargest[] = {
      {"--range=1000000000000000000:9223372036854775807", 1000000000000000000, INT64_MAX},
      {"--range=9223372036854775807:9223372036854775807", INT64_MAX, INT64_MAX},
      {"--range=0009223372036854775806:09223372036854775807", INT64_MAX - 1, INT64_MAX},
  };
  for (const auto& c : kLargest) {
    SCOPED_TRACE(c.range);
    const CommandLine largest = parse({c.range, "age"});
    ASSERT_EQ(largest.action, Action::kTabulate) << largest.error;
    EXPECT_EQ(largest.range_begin, c.begin);
    EXPECT_EQ(largest.range_end, std::optional<int64_t>(c.end));
  }

  // The operands of --merge are partials, however many, a hyphen among them.
  const CommandLine merge = parse({"--merge", "--json", "-q", "p1", "-", "p3"});
  // --json shapes a report and -q silences notes, and neither conflicts with --merge. The options
  // end at p1, so the "-" after it is kept as a partial's name.
  ASSERT_EQ(merge.action, Action::kTabulate) << merge.error;
  EXPECT_TRUE(merge.merge);
  EXPECT_EQ(merge.format->name, "json");
  EXPECT_TRUE(merge.quiet);
  EXPECT_EQ(merge.partials, (std::vector<std::string>{"p1", "-", "p3"}));
  // The operands must go to partials alone; had they been read as tables as well, three of them
  // would have been one too many.
  EXPECT_TRUE(merge.tables.empty());

  // -o takes any file name, with a partial and a merge too; the last one given counts.
  const struct {
    std::vector<std::string> args;
    // The empty string stands for no output file, that is standard output. An output file can
    // never really have an empty name, because the parser refuses "-o" with an empty value, so the
    // two cannot be confused.
    std::string want;
  } kOutputs[] = {
      {{"-o", "t.csv", "--csv", "age"}, "t.csv"},
      {{"--output=dir/t.json", "--json", "age"}, "dir/t.json"},
      {{"-u", "--partial", "-op1", "age"}, "p1"},
      {{"--merge", "-o", "p2", "p1"}, "p2"},
      {{"-o", "a", "--output", "b", "age"}, "b"},
      {{"-o", "a", "-o", "-", "age"}, ""},  // "-" is standard output
      {{"-u", "age"}, ""},
  };
  // --list-variables needs no table.
  const CommandLine list = parse({"--list-variables", "-p", "s.xml"});
  // Parses without a row name, which any ordinary run would be refused for.
  ASSERT_EQ(list.action, Action::kTabulate) << list.error;
  EXPECT_TRUE(list.list_variables);
  EXPECT_TRUE(list.tables.empty());
  for (const auto& c : kOutputs) {
    SCOPED_TRACE(c.want);
    const CommandLine line = parse(c.args);
    ASSERT_EQ(line.action, Action::kTabulate) << line.error;
    // Turns the empty string of the table into an unset optional before comparing. In the case "-o
    // a -o -" this shows that the later "-" takes back the file named before it.
    EXPECT_EQ(line.output_file,
              c.want.empty() ? std::nullopt : std::optional<std::string>(c.want));
  }
}

// Holds the exact messages, both those that follow getopt_long's wording and the parser's own.
// Some rows expect success instead: --help wins over a missing table, and "- a" is a table with
// the row "-".
TEST(ParseCommandLine, NamesWhatIsWrongWithTheOptionsAsGetoptLongWould) {
  const struct {
    // Several rows are pairs that differ in where the fault is found. "-x" fails at the first
    // letter and "-ux" inside a cluster, yet both must name x. "--tab" is short for one option and
    // is named in full, while "--pa" fits two and lists both in the order of the options table.
    std::vector<std::string> args;
    Action want_action;
    std::string want_error;
  } kCases[] = {
      {{"--help"}, Action::kHelp, ""},
      {{"--version"}, Action::kVersion, ""},
      {{"-u", "--help", "age"}, Action::kHelp, ""},
      {{"--HELP"}, Action::kOptionError, "unrecognized option '--HELP'"},
      {{"--help", "sex"}, Action::kHelp, ""},
      {{"-x", "age"}, Action::kOptionError, "invalid option -- 'x'"},
      {{"-ux", "age"}, Action::kOptionError, "invalid option -- 'x'"},
      {{"-p"}, Action::kOptionError, "option requires an argument -- 'p'"},
      {{"--data"}, Action::kOptionError, "option '--data' requires an argument"},
      {{"--quiet=yes", "x"}, Action::kOptionError, "option '--quiet' doesn't allow an argument"},
      {{"--nosuch", "x"}, Action::kOptionError, "unrecognized option '--nosuch'"},
      {{"--t=x"}, Action::kOptionError,
       "option '--t=x' is ambiguous; possibilities: '--table' '--threads' '--tsv'"},
      // An abbreviation is named in full, as getopt_long names it.
      {{"--tab"}, Action::kOptionError, "option '--table' requires an argument"},
      {{"--qui=x", "age"}, Action::kOptionError, "option '--quiet' doesn't allow an argument"},
      {{"--para"}, Action::kOptionError, "option '--parameters' requires an argument"},
      {{"-j", "0", "x"}, Action::kOptionError, "invalid number of threads: '0'"},
      {{"-j", "2x", "x"}, Action::kOptionError, "invalid number of threads: '2x'"},
      {{"--threads=99999999999", "x"}, Action::kOptionError,
       "invalid number of threads: '99999999999'"},
      {{"-u"}, Action::kOptionError, "no table: name ROW [COL] or give --table"},
      {{"-u", "a", "b", "c"}, Action::kOptionError, "extra operand 'c'"},
      {{"-w", "-u", "a"}, Action::kOptionError,
       "--weighted and --unweighted cannot be given together"},
      {{"-", "a"}, Action::kTabulate, ""},
      {{"--range=5", "a"}, Action::kOptionError,
       "invalid range '5': write START:END, byte offsets with START <= END (END may be left out)"},
      {{"--range=:5", "a"}, Action::kOptionError,
       "invalid range ':5': write START:END, byte offsets with START <= END (END may be left "
       "out)"},
      {{"--range=9:5", "a"}, Action::kOptionError,
       "invalid range '9:5': write START:END, byte offsets with START <= END (END may be left "
       "out)"},
      {{"--range=-1:5", "a"}, Action::kOptionError,
       "invalid range '-1:5': write START:END, byte offsets with START <= END (END may be left "
       "out)"},
      {{"--range=1:5x", "a"}, Action::kOptionError,
       "invalid range '1:5x': write START:END, byte offsets with START <= END (END may be left "
       "out)"},
      {{"--range=1:9223372036854775808", "a"}, Action::kOptionError,
       "invalid range '1:9223372036854775808': an offset is too large (at most "
       "9223372036854775807)"},
      {{"--range=99999999999999999999:", "a"}, Action::kOptionError,
       "invalid range '99999999999999999999:': an offset is too large (at most "
       "9223372036854775807)"},
      {{"--merge"}, Action::kOptionError, "no partial: name the partial documents to merge"},
      {{"--merge", "-t", "a", "p1"}, Action::kOptionError,
       "--merge cannot be given with --table: the partials hold the tables, the settings and "
       "the data"},
      {{"-u", "--merge", "p1"}, Action::kOptionError,
       "--merge cannot be given with --unweighted: the partials hold the tables, the settings "
       "and the data"},
      {{"--partial", "--merge", "p1"}, Action::kOptionError,
       "--merge cannot be given with --partial: the partials hold the tables, the settings and "
       "the data"},
      {{"--merge", "--range=0:", "p1"}, Action::kOptionError,
       "--merge cannot be given with --range: the partials hold the tables, the settings and "
       "the data"},
      {{"--partial", "--csv", "a"}, Action::kOptionError,
       "--partial writes no report, so --csv cannot be given with it: give it to --merge"},
      {{"--perc=row", "--partial", "a"}, Action::kOptionError,
       "--partial writes no report, so --percent cannot be given with it: give it to --merge"},
      {{"--pa", "a"}, Action::kOptionError,
       "option '--pa' is ambiguous; possibilities: '--parameters' '--partial'"},
      {{"-o", "", "a"}, Action::kOptionError, "an empty output file name: give -o FILE"},
      {{"-o"}, Action::kOptionError, "option requires an argument -- 'o'"},
      {{"--outp=x", "a"}, Action::kOptionError,
       "option '--outp=x' is ambiguous; possibilities: '--output' '--output-format'"},
  };
  for (const auto& c : kCases) {
    // The joined arguments serve as the name of the case, since these rows have no name of their
    // own.
    std::string joined;
    for (const std::string& arg : c.args) joined += " " + arg;
    SCOPED_TRACE(joined);
    const CommandLine line = parse(c.args);
    // True for every row, errors included: the mode depends only on the hyphen that begins the
    // first argument.
    EXPECT_TRUE(line.option_mode);
    EXPECT_EQ(line.action, c.want_action);
    EXPECT_EQ(line.error, c.want_error);
  }
  // The parser starts afresh on every call, after an error too.
  EXPECT_EQ(parse({"-u", "age"}).tables.size(), size_t{1});
}

// Checks that the five replicate options reach the right fields, then what holds when only the
// weights are given, then the refusals. Every accepted line has --weight-field, without which the
// weights would be refused.
TEST(ParseCommandLine, ReadsTheReplicateWeightsAndTheirDesign) {
  const CommandLine line =
      parse({"--weight-field=pwgtp", "--replicate-weights=pwgtp1-pwgtp80,extra,rep*",
             "--replicate-method=fay=0.5", "--replicate-scale=4/160", "--replicate-centre=mean",
             "--confidence=95", "age"});
  ASSERT_EQ(line.action, Action::kTabulate) << line.error;
  // The list is split at commas but otherwise kept as written: the range pwgtp1-pwgtp80 and the
  // prefix rep* are not expanded at this stage, when no variables are known yet.
  EXPECT_EQ(line.replicate_weights, (std::vector<std::string>{"pwgtp1-pwgtp80", "extra", "rep*"}));
  const ReplicateDesign& design = line.replicate_design;
  EXPECT_EQ(design.method, ReplicateMethod::kFay);
  EXPECT_DOUBLE_EQ(design.fay_rho, 0.5);
  // The fraction is worked out while parsing: 4/160 = 0.025. The scale is optional, and the star
  // reads its value.
  EXPECT_DOUBLE_EQ(*design.scale, 0.025);
  EXPECT_TRUE(design.centre_on_mean);
  EXPECT_DOUBLE_EQ(design.confidence, 95);
  // The defaults: successive differences around the full sample, at 90%.
  const CommandLine plain = parse({"--weight-field=w", "--replicate-weights=r1-r4", "age"});
  EXPECT_EQ(plain.replicate_design.method, ReplicateMethod::kSdr);
  // An unset scale is different from a scale of some default number: it tells that the user gave
  // none.
  EXPECT_FALSE(plain.replicate_design.scale);
  EXPECT_FALSE(plain.replicate_design.centre_on_mean);
  EXPECT_DOUBLE_EQ(plain.replicate_design.confidence, 90);

  const struct {
    // Most rows with a bad value leave out --replicate-weights and still expect the message about
    // the value. A value is checked as soon as its option is read, while a missing companion
    // option is noticed only after the last one. The rows with a good value, such as
    // --confidence=95, show that second check.
    std::vector<std::string> args;
    // The limits are tried from just outside: 49.9 and 99.91 for a confidence of 50 to 99.9, and 1
    // for a fay value that must stay below 1. In the last row --replicate-weights goes through
    // with --partial, and it is --confidence that is refused.
    std::string want_error;
  } kCases[] = {
      {{"--replicate-weights=r*", "a"}, "--replicate-weights needs --weight-field: the full-sample weight"},
      {{"--weight-field=w", "--confidence=95", "a"}, "--confidence needs --replicate-weights"},
      {{"--weight-field=w", "--replicate-method=jk1", "a"},
       "--replicate-method needs --replicate-weights"},
      {{"--weight-field=w", "--replicate-weights=r1,,r2", "a"},
       "invalid replicate weights 'r1,,r2': write names, ranges NAME1-NAME9 or prefixes NAME*, "
       "separated by commas"},
      {{"--weight-field=w", "--replicate-weights=r*x", "a"},
       "invalid replicate weights 'r*x': write names, ranges NAME1-NAME9 or prefixes NAME*, "
       "separated by commas"},
      {{"--weight-field=w", "--replicate-weights=r1-", "a"},
       "invalid replicate weights 'r1-': write names, ranges NAME1-NAME9 or prefixes NAME*, "
       "separated by commas"},
      {{"--weight-field=w", "--replicate-method=jk2", "a"},
       "invalid replicate method 'jk2': write sdr, jk1, brr, fay=RHO (0 <= RHO < 1) or bootstrap"},
      {{"--weight-field=w", "--replicate-method=fay=1", "a"},
       "invalid replicate method 'fay=1': write sdr, jk1, brr, fay=RHO (0 <= RHO < 1) or bootstrap"},
      {{"--weight-field=w", "--replicate-method=fay=-0.5", "a"},
       "invalid replicate method 'fay=-0.5': write sdr, jk1, brr, fay=RHO (0 <= RHO < 1) or "
       "bootstrap"},
      {{"--weight-field=w", "--replicate-scale=0", "a"},
       "invalid replicate scale '0': write a number above 0, or a fraction such as 4/160"},
      {{"--weight-field=w", "--replicate-scale=nan", "a"},
       "invalid replicate scale 'nan': write a number above 0, or a fraction such as 4/160"},
      {{"--weight-field=w", "--replicate-scale=1e-3", "a"},
       "invalid replicate scale '1e-3': write a number above 0, or a fraction such as 4/160"},
      {{"--weight-field=w", "--replicate-centre=median", "a"},
       "invalid replicate centre 'median': write mean or full"},
      {{"--weight-field=w", "--confidence=49.9", "a"},
       "invalid confidence '49.9': write a percentage from 50 to 99.9"},
      {{"--weight-field=w", "--confidence=99.91", "a"},
       "invalid confidence '99.91': write a percentage from 50 to 99.9"},
      {{"--weight-field=w", "--confidence=95%", "a"},
       "invalid confidence '95%': write a percentage from 50 to 99.9"},
      {{"--weight-field=w", "--replicate-weights=r*", "--partial", "--confidence=95", "a"},
       "--partial writes no report, so --confidence cannot be given with it: give it to "
       "--merge"},
  };
  for (const auto& c : kCases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += " " + arg;
    SCOPED_TRACE(joined);
    const CommandLine bad = parse(c.args);
    // Checked with EXPECT, so that a wrong action still shows the message beside it and the
    // remaining cases run.
    EXPECT_EQ(bad.action, Action::kOptionError);
    EXPECT_EQ(bad.error, c.want_error);
  }
}

}  // namespace
}  // namespace keldo
