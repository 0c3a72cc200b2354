/*
 * Runs whole command lines through run_keldo inside the test process, against small parameter and
 * data files written for each fixture test. The helper run feeds the answer through a pipe,
 * captures both output streams and turns a FatalError into an ordinary result, so a test can
 * compare status, text, message and unread input together. One test skips argument parsing by
 * handing run_keldo a ready CommandLine, and the last calls resolve_variables on settings parsed
 * from a string. The expected tables are exact strings, so a change to a count, a tab or a padding
 * space fails them.
 */
#include "driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fatal.h"
#include "partial.h"
#include "run_plan.h"
#include "test_support.h"

namespace keldo {
namespace {

// Lies outside the statuses 0 to 2 that driver.h defines, so a run that threw cannot be mistaken
// for one that returned.
constexpr int kThrown = -1;  // the run ended with a FatalError

// The two fatal strings stay empty when the run returns normally. The output strings are filled in
// both cases, which lets a test see what was printed before a fatal condition.
struct RunResult {
  int status = 0;
  std::string out, err;
  std::string fatal;   // the FatalError's message when status is kThrown
  std::string fatal_line;  // and its option-mode line
  std::string unread;  // what the run left of its answer input
};

// Plays one command line from its arguments after the program name. The whole answer is put into
// the pipe before the run starts and nothing drains it meanwhile, so an answer has to fit the
// pipe's buffer; those used here are a few bytes long.
RunResult run(const std::vector<std::string>& args, const std::string& answer = "") {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The write end is closed right after this, before the run. An empty answer thus reads as end of
  // input instead of blocking, and the draining loop below also finds its end.
  if (::write(fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
    throw std::runtime_error("write failed");
  ::close(fds[1]);
  // The array borrows the characters of args, which outlive the call. It ends in a null pointer as
  // a real argv does, and the count passed on leaves that out: for {"age"} the array has three
  // entries and argc is 2.
  std::vector<const char*> argv = {"keldo"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  Capture out, err;
  RunResult result;
  try {
    result.status = run_keldo(static_cast<int>(args.size()) + 1, argv.data(),
                              RunStreams{out.file, err.file, fds[0]});
  } catch (const FatalError& error) {
    result.status = kThrown;
    result.fatal = error.message;
    result.fatal_line = error.line;
  }
  char buffer[64];
  ssize_t n;
  // Whatever the run did not consume is still in the pipe. After the answer "yes\n" and a run that
  // reads one character, this collects "es\n".
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    result.unread.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  result.out = out.text();
  result.err = err.text();
  return result;
}

// Spelled out instead of taken from kUsageText, and likewise the question below, so that changing
// the wording in driver.h shows up as a failure here.
const std::string kUsage = "\nUSAGE: KELDO ROW_VAR COL_VAR or KELDO ROW_VAR\n";
const std::string kQuestion = "Weights have been detected. Do you want weighted output (y or n) ";
// A rule takes 8 hyphens for the row labels and 8 for each column: 16 for a table of one column,
// 24 in kRule2 for two.
const std::string kRule1 = std::string(16, '-') + "|";
const std::string kRule2 = std::string(24, '-') + "|";
// Ends without a line feed, so each row appended to it begins with one.
const std::string kPlainHeader = "\n\nValue\t\tCount\t\tPercentage\n" + std::string(41, '-');
// The records 11, 12 and 21 hold age in their first column, giving the values 1, 1 and 2: two
// cases of three are 66.667 percent and one is 33.333.
const std::string kAgeTable = "\n\tTABLE FOR AGE" + kPlainHeader +
                              "\n1\t\t2.0\t\t66.667\n2\t\t1.0\t\t33.333\n\t-----------------"
                              "\n\t\t3       \n";
// The same records under weights.par, where sex 1 weighs 2 and sex 2, which is not listed, counts
// as 1. Age 1 gets 2 + 1 = 3 and age 2 gets 2, so the total is 5 and the shares are 60 and 40
// percent.
const std::string kWeightedAgeTable = "\n\tWEIGHTED TABLE FOR AGE" + kPlainHeader +
                                      "\n1\t\t3.0\t\t60.000\n2\t\t2.0\t\t40.000"
                                      "\n\t-----------------\n\t\t5       \n";
const std::string kStudyTable = "\n\tTABLE FOR AGE" + kPlainHeader +
                                "\n2\t\t1.0\t\t100.000\n\t-----------------\n\t\t1       \n";
// The single record 22 makes one cell. study.par has no labels, so the column is headed by its
// value, where tabparm.dat gives MALE and FEMALE.
const std::string kStudyTwoWay = "\nTABLE OF AGE (ROW) AND SEX (COLUMN)\n\n\t|   2   \n" + kRule1 +
                                 "\n       2|   1   | 1\n\t|100.00 |\n" + kRule1 +
                                 "\n\t    1   | 1 CASES\n\n";

// Each test runs in a fresh directory holding these files; tabparm.dat is read from there.
class RunKeldoTest : public ::testing::Test {
 protected:
  // The files differ in the one thing a case needs: a weights or if line naming no defined
  // variable, no file line, or a name defined twice. Several share survey.dat or study.dat, so
  // changing a record there alters the expected tables of many cases.
  void SetUp() override {
    write("tabparm.dat",
          "file survey.dat\nformat\nage 1 1\nsex 2 2\nlabels\nsex 1 male\nsex 2 female\n");
    write("survey.dat", "11\n12\n21\n");
    write("study.par", "file study.dat\nformat\nage 1 1\nsex 2 2\n");
    write("Mixed.PAR", "file study.dat\nformat\nage 1 1\nsex 2 2\n");
    write("study.dat", "22\n");
    write("weights.par", "file survey.dat\nformat\nage 1 1\nsex 2 2\nweights\nsex 1 2\n");
    write("badweights.par", "file survey.dat\nformat\nage 1 1\nweights\nnosuch 1 2\n");
    write("badif.par", "file survey.dat\nformat\nage 1 1\nif nosuch = 1\n");
    write("nofile.par", "format\nage 1 1\n");
    // Defines age twice, in columns 1 and 3. Column 3 of dup.dat holds 1, 2 and 3 while column 1
    // holds 1, 2 and 1, so the table tells which definition was used. The expected table still
    // counts the value 2, although the missing line names it for age.
    write("dup.par",
          "file dup.dat\nformat\nage 1 1\nsex 2 2\nage 3 3\nlabels\nage 1 young\nmissing\nage 2\n");
    write("dup.dat", "1 1\n2 2\n1 3\n");
    write("a-parameter-file-of-many-characters.par",
          "file study.dat\nformat\nhouseholdincome 1 1\n");
  }
  static void write(const std::string& name, const std::string& text) { write_file(name, text); }
  // As a member it is constructed before SetUp runs, so the relative names written there land in
  // the fresh directory.
  ScratchDirectory scratch_;
};

// With two arguments a leading hyphen marks the second as a parameter file; with three, the last
// one loses its first character in any case, so xstudy.par opens study.par and study.par looks for
// tudy.par. Messages show the file name in capitals, so STUDY.PAR stands for the Study.par that
// was asked for. Cases with two faults at once pin the order of the checks: data file, then row
// name, then column name, then the if line.
TEST_F(RunKeldoTest, EndsEachCommandLineFormWithItsOutcome) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int want_status;
    std::string want_out;  // standard output, or the fatal message when kThrown
  } kCases[] = {
      {"no argument", {}, kExitUsage, kUsage},
      {"four arguments", {"age", "sex", "-study.par", "x"}, kExitUsage, kUsage},
      {"version", {"--version"}, kExitSuccess, "keldo " KELDO_VERSION "\n"},
      {"one variable", {"age"}, kExitSuccess, kAgeTable},
      {"names are lower-cased", {"AGE"}, kExitSuccess, kAgeTable},
      {"two variables",
       {"age", "sex"},
       kExitSuccess,
       "\nTABLE OF AGE (ROW) AND SEX (COLUMN)\n\n\tMALE    FEMALE  \n" + kRule2 +
           "\n       1|   1   |   1   | 2\n\t| 50.00 |100.00 |\n" + kRule2 +
           "\n       2|   1   |   0   | 1\n\t| 50.00 |  0.00 |\n" + kRule2 +
           "\n\t    2       1   | 3 CASES\n\n"},
      {"one variable twice",
       {"age", "age"},
       kExitSuccess,
       "\nTABLE OF AGE (ROW) AND AGE (COLUMN)\n\n\t|   1   |   2   \n" + kRule2 +
           "\n       1|   2   |   0   | 2\n\t|100.00 |  0.00 |\n" + kRule2 +
           "\n       2|   0   |   1   | 1\n\t|  0.00 |100.00 |\n" + kRule2 +
           "\n\t    2       1   | 3 CASES\n\n"},
      {"a parameter file after a hyphen", {"age", "-study.par"}, kExitSuccess, kStudyTable},
      {"the parameter file name keeps its case", {"age", "-Mixed.PAR"}, kExitSuccess, kStudyTable},
      {"two variables and a parameter file",
       {"age", "sex", "-study.par"},
       kExitSuccess,
       kStudyTwoWay},
      {"the third argument loses its first character whatever it is",
       {"age", "sex", "xstudy.par"},
       kExitSuccess,
       kStudyTwoWay},
      {"long parameter file and variable names",
       {"HouseholdIncome", "-a-parameter-file-of-many-characters.par"},
       kExitSuccess,
       "\n\tTABLE FOR HOUSEHOLDINCOME" + kPlainHeader +
           "\n2\t\t1.0\t\t100.000\n\t-----------------\n\t\t1       \n"},
      {"the last variable of a name wins",
       {"age", "-dup.par"},
       kExitSuccess,
       "\n\tTABLE FOR AGE" + kPlainHeader +
           "\n1\t\t1.0\t\t33.333\n2\t\t1.0\t\t33.333\n3\t\t1.0\t\t33.333"
           "\n\t-----------------\n\t\t3       \n"},
      {"third argument without a hyphen",
       {"age", "sex", "study.par"},
       kThrown,
       "\nCANNOT OPEN TUDY.PAR -- KELDO ABORTING\n"},
      {"a lone hyphen names nothing", {"age", "-"}, kThrown, "\nCANNOT OPEN  -- KELDO ABORTING\n"},
      {"an empty third argument names nothing",
       {"age", "sex", ""},
       kThrown,
       "\nCANNOT OPEN  -- KELDO ABORTING\n"},
      {"a parameter file that does not exist",
       {"age", "-nosuch.par"},
       kThrown,
       "\nCANNOT OPEN NOSUCH.PAR -- KELDO ABORTING\n"},
      {"parameter file names are not lower-cased",
       {"age", "-Study.par"},
       kThrown,
       "\nCANNOT OPEN STUDY.PAR -- KELDO ABORTING\n"},
      {"a parameter file without a file line",
       {"age", "-nofile.par"},
       kThrown,
       "\nNO DATA FILE NAMED IN NOFILE.PAR -- KELDO ABORTING\n"},
      {"the data file is checked before the names",
       {"xyz", "-nofile.par"},
       kThrown,
       "\nNO DATA FILE NAMED IN NOFILE.PAR -- KELDO ABORTING\n"},
      {"an undefined name, shown lower-cased",
       {"Xyz"},
       kThrown,
       "\nxyz is an invalid variable name -- aborting\n"},
      {"only the first undefined name",
       {"xyz", "abc"},
       kThrown,
       "\nxyz is an invalid variable name -- aborting\n"},
      {"an empty column name",
       {"age", ""},
       kThrown,
       "\n is an invalid variable name -- aborting\n"},
      {"an undefined column name",
       {"age", "ABC"},
       kThrown,
       "\nabc is an invalid variable name -- aborting\n"},
      {"an if line of an undefined variable",
       {"age", "-badif.par"},
       kThrown,
       "\nnosuch is an invalid variable name -- aborting\n"},
      {"the command-line names are checked before the if line",
       {"xyz", "-badif.par"},
       kThrown,
       "\nxyz is an invalid variable name -- aborting\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, c.want_status);
    if (c.want_status == kThrown) {
      EXPECT_EQ(result.fatal, c.want_out);
      // Nothing may reach standard output before one of these fatal conditions.
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_EQ(result.out, c.want_out);
    }
    // Holds for each case because none of the parameter files used here has a weights section, so
    // the question is not asked.
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(RunKeldoTest, HelpGoesToStandardOutput) {
  const RunResult result = run({"--help"});
  EXPECT_EQ(result.status, kExitSuccess);
  EXPECT_EQ(result.out, help_text());
  EXPECT_EQ(result.err, "");
}

// Only y or Y as the first character selects weighting; a line feed or the end of input counts as
// no. The two line feeds go to standard output after the question whatever the answer, while the
// question itself goes to the error stream.
TEST_F(RunKeldoTest, AsksTheWeightingQuestionOnlyWhenWeightsWereDetected) {
  const struct {
    const char* name;
    std::string answer;
    bool weighted;
    std::string unread;
  } kCases[] = {
      {"y", "y", true, ""},           {"Y", "Y", true, ""},
      {"yes", "yes\n", true, "es\n"}, {"n", "n", false, ""},
      {"N", "N\n", false, "\n"},      {"line feed", "\n", false, ""},
      {"x", "x", false, ""},          {"end of input", "", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult result = run({"age", "-weights.par"}, c.answer);
    EXPECT_EQ(result.status, kExitSuccess);
    EXPECT_EQ(result.out, "\n\n" + (c.weighted ? kWeightedAgeTable : kAgeTable));
    EXPECT_EQ(result.err, kQuestion);
    EXPECT_EQ(result.unread, c.unread) << "exactly one character is read";
  }

  // tabparm.dat has no weights, so the waiting y must be left in the pipe and the table must come
  // without the two line feeds.
  const RunResult unasked = run({"age"}, "y");
  EXPECT_EQ(unasked.out, kAgeTable);
  EXPECT_EQ(unasked.err, "");
  EXPECT_EQ(unasked.unread, "y");
}

// The line feeds in the output show that the question is asked before the weighting variable is
// looked up. With the answer n the same unknown name does no harm.
TEST_F(RunKeldoTest, AnUndefinedWeightingVariableIsFatalOnlyInAWeightedRun) {
  const RunResult weighted = run({"age", "-badweights.par"}, "y");
  EXPECT_EQ(weighted.status, kThrown);
  EXPECT_EQ(weighted.fatal, "\nnosuch is an invalid variable name -- aborting\n");
  EXPECT_EQ(weighted.out, "\n\n");
  EXPECT_EQ(weighted.err, kQuestion);

  const RunResult unweighted = run({"age", "-badweights.par"}, "n");
  EXPECT_EQ(unweighted.status, kExitSuccess);
  EXPECT_EQ(unweighted.out, "\n\n" + kAgeTable);
}

TEST_F(RunKeldoTest, AGivenWeightingAsksNoQuestion) {
  const struct {
    const char* name;
    Weighting weighting;
    const char* parameter_file;
    int want_status;
    std::string want_out;  // standard output, or the fatal message when kThrown
  } kCases[] = {
      {"weighted", Weighting::kWeighted, "weights.par", kExitSuccess, kWeightedAgeTable},
      {"unweighted", Weighting::kUnweighted, "weights.par", kExitSuccess, kAgeTable},
      {"weighted by an undefined variable", Weighting::kWeighted, "badweights.par", kThrown,
       "\nnosuch is an invalid variable name -- aborting\n"},
      {"unweighted with an undefined weighting variable", Weighting::kUnweighted,
       "badweights.par", kExitSuccess, kAgeTable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built by hand, so the weighting is already decided when the run starts and no argument
    // parsing is involved.
    CommandLine line;
    line.action = Action::kTabulate;
    line.tables.push_back({"age", std::nullopt, {}});
    line.parameter_file = c.parameter_file;
    line.weighting = c.weighting;
    // At end of input from the start, so a run that did ask would get no answer and could not
    // hang. The missing line feeds and the empty error stream are what show that it did not ask.
    const int answer = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(answer, 0);
    Capture out, err;
    int status = 0;
    std::string fatal;
    try {
      status = run_keldo(line, RunStreams{out.file, err.file, answer});
    } catch (const FatalError& error) {
      status = kThrown;
      fatal = error.message;
    }
    ::close(answer);
    EXPECT_EQ(status, c.want_status);
    // For a fatal case only the message is compared, not what was printed before it.
    EXPECT_EQ(c.want_status == kThrown ? fatal : out.text(), c.want_out);
    EXPECT_EQ(err.text(), "") << "no question";
  }
}

// A fault found when --merge replays a partial's parameter text and command line names the
// partial, whose name the classic form gives too.
TEST_F(RunKeldoTest, AFaultOfAReplayedPartialNamesThePartial) {
  // A real partial, printed to standard output, is the starting point, so each forged document
  // differs from a valid one only by its edit.
  const RunResult made = run({"--partial", "-p", "study.par", "-t", "age"});
  ASSERT_EQ(made.status, kExitSuccess) << made.fatal_line;
  const PartialDocument good = read_partial(made.out, "p.json");
  const struct {
    const char* name;
    std::function<void(PartialDocument*)> edit;
    std::string want;
  } kCases[] = {
      {"a table of no variable", [](PartialDocument* d) { d->tables = {{"nosuch", {}, {}}}; },
       "'nosuch' is not a variable of study.par; did you mean 'sex'?"},
      {"a condition of no variable", [](PartialDocument* d) { d->conditions = {"nosuch = 1"}; },
       "'nosuch' is not a variable of study.par; did you mean 'sex'?"},
      {"a weight field of no variable", [](PartialDocument* d) { d->weight_field = "nosuch"; },
       "'nosuch' is not a variable of study.par; did you mean 'sex'?"},
      {"an if line of no variable",
       [](PartialDocument* d) { d->parameter_text += "if nosuch = 1\n"; },
       "study.par line 5: 'nosuch' is not a variable"},
      {"a bad parameter line",
       [](PartialDocument* d) { d->parameter_text = "format\nage\n"; },
       "study.par line 2: bad parameter line: age"},
      {"a dictionary with a number too large",
       [](PartialDocument* d) { d->parameter_text = "data list / age 99999999999999999999.\n"; },
       "study.par line 1: SPSS syntax: DATA LIST: age: the column 99999999999999999999 is too "
       "large"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Copied afresh for each case, so edits do not add up; p.json is overwritten each time.
    PartialDocument forged = good;
    c.edit(&forged);
    write("p.json", write_partial(forged));
    const RunResult merged = run({"--merge", "p.json"});
    EXPECT_EQ(merged.status, kThrown);
    EXPECT_EQ(merged.fatal_line, "partial 'p.json' cannot be read: " + c.want);
    EXPECT_EQ(merged.fatal, "\nBAD PARTIAL P.JSON -- KELDO ABORTING\n");
  }
}

TEST(ResolveVariables, TakesTheLastVariableOfANameAndReportsTheFirstFailure) {
  TabulationSettings settings;
  // The positions are 0 for the first age, 1 for sex and 2 for the second age, so age must resolve
  // to 2.
  read_parameter_text("format\nage 1 2\nsex 3 3\nage 4 5\n", &settings);
  const struct {
    const char* name;
    const char* row;
    std::optional<std::string_view> column;  // none: a one-way table
    int want_row;
    std::optional<int> want_column;
    const char* want_fatal;  // nullptr: resolves
  } kCases[] = {
      {"one variable", "age", std::nullopt, 2, std::nullopt, nullptr},
      {"lower-cased", "AGE", std::nullopt, 2, std::nullopt, nullptr},
      {"a name defined once", "sex", std::nullopt, 1, std::nullopt, nullptr},
      {"two variables", "age", "sex", 2, 1, nullptr},
      {"two variables, mixed case", "Sex", "aGe", 1, 2, nullptr},
      {"the same variable twice", "sex", "sex", 1, 1, nullptr},
      {"the row name first", "Xyz", "abc", 0, std::nullopt,
       "\nxyz is an invalid variable name -- aborting\n"},
      {"then the column name", "age", "ABC", 0, std::nullopt,
       "\nabc is an invalid variable name -- aborting\n"},
      {"an empty column name is a name", "age", "", 0, std::nullopt,
       "\n is an invalid variable name -- aborting\n"},
      {"a prefix is no match", "ag", std::nullopt, 0, std::nullopt,
       "\nag is an invalid variable name -- aborting\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No variable has the position 99, so an output left unset is noticed. The column starts with
    // a value as well, which proves that a one-way table resets it to none.
    int row = 99;
    std::optional<int> column = 99;
    try {
      resolve_variables(settings, c.row, c.column, &row, &column);
      // Reached only if no error was thrown, so it fails a case that should have been fatal.
      EXPECT_EQ(c.want_fatal, nullptr) << "resolved";
      EXPECT_EQ(row, c.want_row);
      EXPECT_EQ(column, c.want_column);
    } catch (const FatalError& error) {
      // Must stop the test here, since comparing the message with a null pointer below would be
      // undefined.
      ASSERT_NE(c.want_fatal, nullptr) << error.message;
      EXPECT_EQ(error.message, c.want_fatal);
    }
  }
}

}  // namespace
}  // namespace keldo
