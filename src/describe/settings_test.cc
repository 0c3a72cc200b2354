/*
 * Tests how parameter text becomes settings and how the lookups over those settings answer. Tables
 * of cases run row by row: good text is parsed and rendered by describe() into lines that are
 * compared as one string, while bad text runs under ExpectFatal, which compares the message of the
 * thrown FatalError. The lookups of names, labels, weights, missing values and filters are asked
 * directly, with inputs at and beyond their limits. File lines and the closing of descriptors need
 * real files, so they run in a fixture with its own directory. Each parse gets new settings,
 * because the reader expects them in their starting state.
 */
#include "settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fatal.h"
#include "test_support.h"

namespace keldo {
namespace {

// Passes when `call` throws a FatalError whose whole message, leading line feed included, equals
// `want`. Returning normally is a failure too. Both failures are non-fatal, so a table loop goes
// on to its next row. An exception of another type is not caught here and ends the test.
void ExpectFatal(const std::function<void()>& call, const std::string& want) {
  try {
    call();
    ADD_FAILURE() << "no fatal error; wanted " << want;
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message, want);
  }
}

// Builds the message the reader is expected to throw. `shown` is the line after the reader has
// lower-cased it and dropped its line end: for "AGE 1\r\n" it is "age 1".
std::string bad_line(int number, const std::string& shown) {
  return "\nBAD PARAMETER LINE " + std::to_string(number) + ": " + shown + " -- KELDO ABORTING\n";
}

// Everything a parameter text put into the settings, a line per fact, defaults left out.
std::string describe(const TabulationSettings& s) {
  // The order is fixed: variables, labels, weights, missing values, condition, data file, whatever
  // the order of the sections in the text. Expected strings must follow it.
  std::string out;
  // Holds one " code:weight" item at a time, for which 64 characters are ample: %g writes at most
  // six significant digits and an exponent.
  char buffer[64];
  for (const VariableDef& v : s.variables) {
    // Columns are printed as stored, 0-based, so the entry "age 1 2" shows as "var age 0 1".
    out += "var " + v.name + " " + std::to_string(v.first_column) + " " +
           std::to_string(v.last_column) + (v.has_labels ? " labels" : "") + "\n";
  }
  // Labels are asked through find_label, so what appears is the classic lower-case word for codes
  // 0 to 9. Labels kept as written, and those of wider codes, do not show up in this text.
  for (int v = 0; v < static_cast<int>(s.variables.size()); ++v)
    for (int code = 0; code < kLabelCodes; ++code)
      if (const std::string* label = find_label(s, v, code))
        out += "label " + std::to_string(v) + " " + std::to_string(code) + " " + *label + "\n";
  const WeightTable& w = s.weights;
  std::string weights;
  // A weight of 0 looks the same as no weight here: the entry "region 3 abc" reads as 0.0 and
  // leaves no item. Since %g also rounds, exact values need a test of their own
  // (KeepsWeightsInDoublePrecision).
  for (int code = 0; code < kWeightCodes; ++code)
    if (w.weights[code] != 0.0) {
      std::snprintf(buffer, sizeof buffer, " %d:%g", code, w.weights[code]);
      weights += buffer;
    }
  // The line is also written when no entry was detected but some field has left its default. An
  // entry that should be ignored, such as "region 12 2", is thereby caught if it leaves a name or
  // a weight behind.
  if (w.detected || w.variable != 0 || !w.variable_name.empty() || !weights.empty())
    out += std::string("weights") + (w.detected ? "" : " (not detected)") +
           " var=" + std::to_string(w.variable) + " name=" + w.variable_name + weights + "\n";
  // Indexes `pairs` by `count`, so it relies on the two being kept equal. The code shown is the
  // reduced one: 70000 appears as 70000 - 65536 = 4464.
  for (int i = 0; i < s.missing.count; ++i)
    out += "missing " + std::to_string(s.missing.pairs[i].variable) + " " +
           std::to_string(s.missing.pairs[i].code) + "\n";
  const CaseFilter& f = s.filter;
  // The operator is printed as its number in ComparisonOp, from kNone = 0 and kEqual = 1 to
  // kGreaterOrEqual = 6. Reordering or inserting an enumerator changes the expected texts in the
  // table below. As with the weights, a condition that is set without being active is shown and
  // marked.
  if (f.active || f.variable != 0 || f.op != ComparisonOp::kNone || f.value != 0)
    out += std::string("if") + (f.active ? "" : " (inactive)") +
           " var=" + std::to_string(f.variable) + " name=" + f.variable_name +
           " op=" + std::to_string(static_cast<int>(f.op)) + " value=" + std::to_string(f.value) +
           "\n";
  // Tells just that a descriptor is open. Which file it belongs to is checked by
  // ParameterFileTest::data_of.
  if (s.data_file.fd >= 0) out += "data\n";
  return out;
}

// Parses `text` into new settings and returns their description. The result is a string of its
// own, so nothing refers to the settings once they are destroyed.
std::string read_text(std::string_view text) {
  TabulationSettings settings;
  read_parameter_text(text, &settings);
  return describe(settings);
}

// Padding that brings a line to the 256 characters at which the reader splits it.
std::string spaces(size_t n) { return std::string(n, ' '); }

// A keyword matches as a prefix at column 0: "filecount" opens the file section, while "fil" or "
// format" keeps the previous one. In the matching rows `previous` differs from `want`, and in the
// others it is not the section the text resembles, so returning the wrong one of the two cannot
// pass unnoticed.
TEST(ClassifyLine, TakesTheKeywordAtTheStartOfTheLineElseThePreviousSection) {
  using enum SectionCode;
  const struct {
    const char* line;
    SectionCode previous;
    SectionCode want;
  } kCases[] = {
      {"file survey.dat", kNone, kFile},
      {"filecount 1 2", kFormat, kFile},
      {"if a = 1", kNone, kIf},
      {"iffy 1 2", kFormat, kIf},
      {"labels", kIf, kLabels},
      {"format", kNone, kFormat},
      {"formats", kLabels, kFormat},
      {"weights", kFormat, kWeights},
      {"missing", kFormat, kMissing},
      {"missingx 4", kFormat, kMissing},
      {" format", kLabels, kLabels},
      {"\tif", kWeights, kWeights},
      {"fil", kMissing, kMissing},
      {"i", kFormat, kFormat},
      {"label", kFormat, kFormat},
      {"forma", kNone, kNone},
      {"weight", kMissing, kMissing},
      {"", kIf, kIf},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(classify_line(c.line, c.previous), c.want);
  }
}

// Some rows depend on a section lasting until the next keyword. In "iffy age = 4" the prefix "if"
// opens a condition and the first word is skipped; the next line "sex age > 5" is then read the
// same way and replaces it, giving op=4 value=5. Separators differ by section as well: tabs split
// a format entry, but "ta\tb" stays one label.
TEST(ReadParameterText, FillsTheSettingsFromEachSectionAndLineKind) {
  const struct {
    const char* name;
    // A std::string rather than a char pointer, because a row may contain NUL. That row passes its
    // length: "format\n" is 7 characters, "ab\0c" 4 and " 1 2\n" 5, together 16. Without the
    // length the text would end after "ab".
    std::string text;
    // The text describe() gives. For the 263-character line, "age 1 2" and 249 blanks fill the
    // first 256 characters, so "sex 3 3" is read as a line of its own and yields a second
    // variable. Label codes are reduced before their range is checked: 65542 becomes 6 and is
    // kept, while 10 and -1 are dropped.
    std::string want;
  } kCases[] = {
      {"the example file",
       "format\nage 1 2\nsex 3 3\nregion 4 5\nlabels\nsex 1 male\nsex 2 female\nweights\n"
       "region 1 0.8\nregion 2 1.25\nmissing\nage 99\nif region <> 3\n",
       "var age 0 1\nvar sex 2 2 labels\nvar region 3 4\nlabel 1 1 male\nlabel 1 2 female\n"
       "weights var=2 name=region 1:0.8 2:1.25\nmissing 0 99\n"
       "if var=2 name=region op=2 value=3\n"},
      {"lines before the first keyword line are ignored",
       "age 1 2\n  file x\nsex 3\nformat\nsex 3 3\n", "var sex 2 2\n"},
      {"keywords and names in any letter case",
       "FORMAT\nAge 1 2\nLabels\nAGE 1 Young\nWEIGHTS\nage 1 2\nMissing\nAGE 9\nIF AGE => 2\n",
       "var age 0 1 labels\nlabel 0 1 young\nweights var=0 name=age 1:2\nmissing 0 9\n"
       "if var=0 name=age op=6 value=2\n"},
      {"a keyword is recognised by its first characters",
       "formats below\nage 1 2\nlabelsx\nage 1 young\nweightsy\nage 2 3\nmissingz\nage 7\n",
       "var age 0 1 labels\nlabel 0 1 young\nweights var=0 name=age 2:3\nmissing 0 7\n"},
      {"a line beginning with a space is no keyword line", "format\n format 1 2\n labels 3 4\n",
       "var format 0 1\nvar labels 2 3\n"},
      {"an entry that begins with a keyword opens that section",
       "format\nage 1 2\niffy age = 4\nsex age > 5\nformat\nsex 3 3\n",
       "var age 0 1\nvar sex 2 2\nif var=0 name=age op=4 value=5\n"},
      {"blank lines are ignored and keep the section",
       "\nformat\n\nage 1 2\n \t\v\f\n\nsex 3 3\nlabels\n\nsex 1 male\n\nweights\n\nsex 1 2\n\n"
       "missing\n\nsex 9\n  \nif sex = 1\n\n\t\n",
       "var age 0 1\nvar sex 2 2 labels\nlabel 1 1 male\nweights var=1 name=sex 1:2\nmissing 1 9\n"
       "if var=1 name=sex op=1 value=1\n"},
      {"format entries: white space, signs and what follows the digits",
       "format\nage\t1\t2\nsex\v3\f3\nregion  4   5  \na 1 2x\nb 1+2\nc +3 +4\nd 01 002\n"
       "e 32767 32767\nf 5 3\ng 1 2 3 4\n",
       "var age 0 1\nvar sex 2 2\nvar region 3 4\nvar a 0 1\nvar b 0 1\nvar c 2 3\nvar d 0 1\n"
       "var e 32766 32766\nvar f 4 2\nvar g 0 1\n"},
      {"the same name twice is two variables", "format\nage 1 2\nage 3 4\n",
       "var age 0 1\nvar age 2 3\n"},
      {"every entry means the first variable of a name, before and after its second",
       "format\nage 1 2\nlabels\nage 1 young\nformat\nsex 3 3\nage 4 5\nlabels\nage 2 old\n"
       "weights\nage 1 2\nmissing\nage 9\nif age = 1\n",
       "var age 0 1 labels\nvar sex 2 2\nvar age 3 4\nlabel 0 1 young\nlabel 0 2 old\n"
       "weights var=0 name=age 1:2\nmissing 0 9\nif var=0 name=age op=1 value=1\n"},
      {"a name is undefined for the entries above its first variable",
       "format\nage 1 2\nweights\nsex 1 2\nmissing\nsex 9\nif sex = 1\nformat\nsex 3 3\n"
       "missing\nsex 8\n",
       "var age 0 1\nvar sex 2 2\nweights var=-1 name=sex 1:2\nmissing -1 9\nmissing 1 8\n"
       "if var=-1 name=sex op=1 value=1\n"},
      {"names and labels are kept whole at any length",
       "format\nhouseholdincome 1 2\nlabels\nhouseholdincome 1 averyverylonglabel\n",
       "var householdincome 0 1 labels\nlabel 0 1 averyverylonglabel\n"},
      {"labels: codes read as decimals, one word, the later one wins",
       "format\nsex 1 1\nlabels\nsex 1 male\nsex 2 young adult\nsex 1 man\nsex x other\n"
       "sex +3 plus\nsex 4x four\nsex 5 ta\tb\nsex 65542 six\n",
       "var sex 0 0 labels\nlabel 0 0 other\nlabel 0 1 man\nlabel 0 2 young\nlabel 0 3 plus\n"
       "label 0 4 four\nlabel 0 5 ta\tb\nlabel 0 6 six\n"},
      {"labels outside 0..9 and of undefined variables are ignored entirely",
       "format\nsex 1 1\nage 2 2\nlabels\nsex 10 ten\nsex -1 minus\nnosuch 1 x\n"
       "age 1 young\n",
       "var sex 0 0\nvar age 1 1 labels\nlabel 1 1 young\n"},
      {"labels see only the variables above them",
       "format\nage 1 2\nlabels\nsex 1 male\nformat\nsex 3 3\n", "var age 0 1\nvar sex 2 2\n"},
      {"weights: decimal numbers, one word each",
       "format\nregion 1 1\nweights\nregion 1 0.8\nregion 2 1.25\nregion 3 abc\nregion 4 .5 extra\n"
       "region 5 1e1\n",
       "var region 0 0\nweights var=0 name=region 1:0.8 2:1.25 4:0.5 5:10\n"},
      {"the last weights entry names the weighting variable",
       "format\nregion 1 1\nsex 2 2\nweights\nregion 1 2\nsex 2 3\n",
       "var region 0 0\nvar sex 1 1\nweights var=1 name=sex 1:2 2:3\n"},
      {"weights outside 0..9 are ignored entirely",
       "format\nregion 1 1\nsex 2 2\nweights\nregion 1 2\nsex 10 3\nsex -1 4\n",
       "var region 0 0\nvar sex 1 1\nweights var=0 name=region 1:2\n"},
      {"an ignored weights entry detects no weights", "format\nregion 1 1\nweights\nregion 12 2\n",
       "var region 0 0\n"},
      {"the weights keyword line alone detects no weights", "format\nregion 1 1\nweights\n",
       "var region 0 0\n"},
      {"a weights entry of an undefined variable", "format\nregion 1 1\nweights\nnosuch 1 2\n",
       "var region 0 0\nweights var=-1 name=nosuch 1:2\n"},
      {"missing values, undefined variables included",
       "format\nage 1 2\nmissing\nage 99\nnosuch 9\nage -1\nage 7x\nage 70000 more\n",
       "var age 0 1\nmissing 0 99\nmissing -1 9\nmissing 0 -1\nmissing 0 7\nmissing 0 4464\n"},
      {"the last if line is the condition", "format\nage 1 2\nsex 3 3\nif age = 1\nif sex > 2\n",
       "var age 0 1\nvar sex 2 2\nif var=1 name=sex op=4 value=2\n"},
      {"an if line goes on in the next line, its first word skipped",
       "format\nage 1 2\nsex 3 3\nif age = 1\nand sex <> 2 extra\n",
       "var age 0 1\nvar sex 2 2\nif var=1 name=sex op=2 value=2\n"},
      {"an if value that is not a number", "format\nage 1 2\nif age = abc\n",
       "var age 0 1\nif var=0 name=age op=1 value=0\n"},
      {"an if value wraps modulo 65536", "format\nage 1 2\nif age < 70000\n",
       "var age 0 1\nif var=0 name=age op=3 value=4464\n"},
      {"an if line of an undefined variable", "if nosuch < 1\n",
       "if var=-1 name=nosuch op=3 value=1\n"},
      {"an if line without line feed at the end", "format\nage 1 2\nif age >= 7",
       "var age 0 1\nif var=0 name=age op=6 value=7\n"},
      {"Ctrl-Z ends the parameter text", "format\nage 1 2\n\x1asex 3 3\nbad\n", "var age 0 1\n"},
      {"carriage returns are dropped",
       "format\r\nage 1 2\r\nlabels\r\nage 1 young\r\nmissing\r\nage 9\r\n",
       "var age 0 1 labels\nlabel 0 1 young\nmissing 0 9\n"},
      {"a 263-character line is read as two lines", "format\nage 1 2" + spaces(249) + "sex 3 3\n",
       "var age 0 1\nvar sex 2 2\n"},
      {"each piece of a long line is classified on its own",
       "format\nage 1 2\nlabels" + spaces(250) + "age 1 young\n",
       "var age 0 1 labels\nlabel 0 1 young\n"},
      {"NUL is an ordinary character", std::string("format\nab\0c 1 2\n", 16),
       std::string("var ab\0c 0 1\n", 13)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text(c.text), c.want);
  }
}

// Two-character operators are tried before single ones, so "<>=" is kNotEqual and not kLess, while
// "><" matches no pair and falls back to kGreater. An unknown operator such as "!=" is not a bad
// line.
TEST(ReadParameterText, RecognisesComparisonOperatorsByTheirFirstCharacters) {
  using enum ComparisonOp;
  const struct {
    const char* token;
    ComparisonOp want;
  } kCases[] = {
      {"=", kEqual},           {"==", kEqual},        {"=x", kEqual},
      {"<>", kNotEqual},       {"<>=", kNotEqual},    {"<", kLess},
      {"<<", kLess},           {">", kGreater},       {"><", kGreater},
      {"<=", kLessOrEqual},    {"=<", kLessOrEqual},  {">=", kGreaterOrEqual},
      {"=>", kGreaterOrEqual}, {"!=", kNone},        {"eq", kNone},
      {"EQ", kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    TabulationSettings settings;
    read_parameter_text("format\nage 1 2\nif age " + std::string(c.token) + " 3\n", &settings);
    // Holds for the kNone rows too: the condition stays in force with an operator that no code
    // passes, so it is not the same as having no condition.
    EXPECT_TRUE(settings.filter.active);
    EXPECT_EQ(settings.filter.variable, 0);
    EXPECT_EQ(settings.filter.op, c.want);
    EXPECT_EQ(settings.filter.value, 3);
  }
}

TEST(ReadParameterText, ReportsEachBadLineWithItsNumberAndText) {
  // "age 1 2" has 7 characters, and 7 + 249 = 256. The piece is a valid entry by itself, so
  // whatever follows it on the line is what gets reported.
  const std::string piece = "age 1 2" + spaces(249);  // exactly 256 characters
  const struct {
    const char* name;
    std::string text;
    // Columns are checked at full width, unlike codes: 65537 and 4294967297 would both become the
    // valid column 1 if cut to 16 or 32 bits, and must be refused. Missing words are fatal before
    // the meaning of the entry matters, so "nosuch 12" under labels is an error although an
    // undefined variable with a label would be ignored.
    std::string want;
  } kCases[] = {
      {"format entry lacking its last column", "format\nage 1 2\nsex 3\n", bad_line(3, "sex 3")},
      {"format entry of a name alone", "format\nage\n", bad_line(2, "age")},
      {"format entry: letter after the first column", "format\nage 1x 2\n",
       bad_line(2, "age 1x 2")},
      {"format entry: a letter for a column", "format\nage x 2\n", bad_line(2, "age x 2")},
      {"format entry: a sign apart from its digits", "format\nage + 1 2\n",
       bad_line(2, "age + 1 2")},
      {"format entry: column 0", "format\nage 0 2\n", bad_line(2, "age 0 2")},
      {"format entry: last column 0", "format\nage 2 0\n", bad_line(2, "age 2 0")},
      {"format entry: negative column", "format\nage -1 2\n", bad_line(2, "age -1 2")},
      {"format entry: column 32768", "format\nage 1 32768\n", bad_line(2, "age 1 32768")},
      {"format entry: first column 32768", "format\nage 32768 1\n", bad_line(2, "age 32768 1")},
      {"format entry: 65537 is not wrapped", "format\nage 65537 2\n", bad_line(2, "age 65537 2")},
      {"format entry: 4294967297 is not wrapped", "format\nage 4294967297 2\n",
       bad_line(2, "age 4294967297 2")},
      {"format entry: huge last column", "format\nage 2 4294967297\n",
       bad_line(2, "age 2 4294967297")},
      {"format entry shown lower-cased without its carriage return", "FORMAT\r\nAGE 1\r\n",
       bad_line(2, "age 1")},
      {"file line without a name", "file\n", bad_line(1, "file")},
      {"file line of spaces after the keyword", "file   \n", bad_line(1, "file   ")},
      {"a tab does not separate a file name", "file\tx.dat\n", bad_line(1, "file\tx.dat")},
      {"if line alone", "if\n", bad_line(1, "if")},
      {"if line without an operator", "format\nage 1 2\nif age\n", bad_line(3, "if age")},
      {"if line without a value", "format\nage 1 2\nif age =\n", bad_line(3, "if age =")},
      {"if line with tabs", "format\nage 1 2\nif\tage = 1\n", bad_line(3, "if\tage = 1")},
      {"if line continued without a value", "format\nage 1 2\nif age = 1\nsex <> 2\n",
       bad_line(4, "sex <> 2")},
      {"labels entry without a label", "format\nsex 1 1\nlabels\nsex 1\n", bad_line(4, "sex 1")},
      {"labels entry without a label, trailing space", "format\nsex 1 1\nlabels\nsex 1 \n",
       bad_line(4, "sex 1 ")},
      {"labels entry of a name alone", "format\nsex 1 1\nlabels\nsex\n", bad_line(4, "sex")},
      {"labels entry with tabs is one token", "format\nsex 1 1\nlabels\nsex\t1\tmale\n",
       bad_line(4, "sex\t1\tmale")},
      {"labels tokens are checked before the variable and the code",
       "format\nsex 1 1\nlabels\nnosuch 12\n", bad_line(4, "nosuch 12")},
      {"weights entry without a weight", "format\nregion 1 1\nweights\nregion 1\n",
       bad_line(4, "region 1")},
      {"weights tokens are checked before the variable and the code", "weights\nnosuch 12\n",
       bad_line(2, "nosuch 12")},
      {"missing entry without a code", "format\nage 1 2\nmissing\nage\n", bad_line(4, "age")},
      {"missing entry: trailing spaces are no code", "missing\nage   \n", bad_line(2, "age   ")},
      {"blank lines and lines before the first keyword are counted", "junk\n\nformat\n\nage\n",
       bad_line(5, "age")},
      {"the second piece of a long line keeps its number", "format\n" + piece + "zz\nbad\n",
       bad_line(2, "zz")},
      {"the first piece of a long line", "format\n" + std::string(300, 'q') + "\n",
       bad_line(2, std::string(256, 'q'))},
      {"a line of 256 characters and its line feed is one line", "format\n" + piece + "\nbad\n",
       bad_line(3, "bad")},
      {"a line split at a carriage return", "format\n" + piece + "\r\nbad\r\n", bad_line(3, "bad")},
      {"NUL shown as it stands", std::string("format\nab\0c\n", 12),
       bad_line(2, std::string("ab\0c", 4))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The settings live inside the lambda, so what was filled in before the throw is discarded and
    // cannot reach the next row.
    ExpectFatal(
        [&] {
          TabulationSettings settings;
          read_parameter_text(c.text, &settings);
        },
        c.want);
  }
}

// The limit counts entries, not lines: the blank line after each of the 98 "age" entries adds
// nothing. With the "nosuch" entry the list holds 99.
TEST(ReadParameterText, AcceptsNinetyNineMissingValuesAndStopsAtTheHundredth) {
  std::string text = "format\nage 1 2\nmissing\n";
  for (int i = 0; i < 98; ++i) text += "age " + std::to_string(i) + "\n\n";
  text += "nosuch 1\n";  // an undefined variable counts against the limit too
  TabulationSettings settings;
  read_parameter_text(text, &settings);
  EXPECT_EQ(settings.missing.count, 99);
  // The entry of the undefined variable is the last one, at index 98, stored with variable -1
  // instead of being dropped.
  EXPECT_EQ(settings.missing.pairs[98].variable, -1);

  // One more entry makes the 100th, the number kMissingCapacity names, and reading it is already
  // fatal.
  ExpectFatal(
      [&] {
        TabulationSettings more;
        read_parameter_text(text + "age 99\n", &more);
      },
      "\nTOO MANY MISSING VALUES - STOREAGE EXCEEDED\n");
}

// An exponent without digits is given back, so "1e+" reads as 1. A sign must touch its number,
// hence "- 1" is 0. Forms that strtod would accept are not numbers here: "0x10" stops after its
// first 0, and "inf" and "nan" give 0. The comparison is exact, so 0.9 has to come out as the same
// double the compiler makes of the literal.
TEST(ReadWeight, ReadsTheLongestDecimalPrefix) {
  const struct {
    const char* text;
    double want;
  } kCases[] = {
      {".5", 0.5},     {"5.", 5.0},   {"1e3", 1000.0}, {"1E+2", 100.0}, {"25e-1", 2.5},
      {"1e", 1.0},     {"1e+", 1.0},  {"2e5x", 2e5},   {"-2", -2.0},    {"+3", 3.0},
      {"abc", 0.0},    {"0x10", 0.0}, {"inf", 0.0},    {"nan", 0.0},    {"\t2.5", 2.5},
      {" \v\f1", 1.0}, {".", 0.0},    {"-", 0.0},      {"", 0.0},       {"1.5x", 1.5},
      {".e2", 0.0},    {"e5", 0.0},   {"1.e2", 100.0}, {"00.50", 0.5},  {"0.9", 0.9},
      {"1.25", 1.25},  {"- 1", 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_weight(c.text), c.want);
  }
}

// Neither 0.9 nor 0.3 is exact in binary, so a value that had passed through a float would differ
// from the double literal, although describe() would print both alike.
TEST(ReadParameterText, KeepsWeightsInDoublePrecision) {
  TabulationSettings settings;
  read_parameter_text("format\nw 1 1\nweights\nw 1 0.9\nw 2 0.3\n", &settings);
  EXPECT_EQ(settings.weights.weights[1], 0.9);
  EXPECT_EQ(settings.weights.weights[2], 0.3);
}

// The weight 10.000000000000002 is the next double above 10: it must count as too large, which
// fails if the limit has a tolerance or the weight is rounded to a float.
TEST(CaseWeight, UsesWeightsAboveZeroUpToTenElseOne) {
  TabulationSettings settings;
  read_parameter_text(
      "format\nw 1 1\nweights\nw 1 0.5\nw 2 10\nw 3 10.5\nw 4 0\nw 5 -2\n"
      "w 7 10.000000000000002\n",
      &settings);
  // Codes 0, 6 and 9 have no entry and keep a stored 0.0, which counts as 1.0 just like the
  // explicit weight 0 of code 4. Codes 10, 57 and -1 lie outside the ten weights and must not be
  // used as an index.
  const struct {
    int16_t code;
    double want;
  } kCases[] = {
      {1, 0.5}, {2, 10.0}, {3, 1.0},  {4, 1.0},  {5, 1.0},  {6, 1.0},
      {7, 1.0}, {0, 1.0},  {10, 1.0}, {57, 1.0}, {-1, 1.0}, {9, 1.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(case_weight(settings, c.code), c.want);
  }
}

// The entry "nosuch 9" is stored with variable -1, so a plain comparison of pairs would match the
// query (-1, 9). That row makes sure an undefined variable is never reported as missing.
TEST(IsMissing, MatchesOnlyAStoredPairOfADefinedVariable) {
  TabulationSettings settings;
  read_parameter_text("format\na 1 1\nb 2 2\nc 3 3\nmissing\na 9\nc 9\nnosuch 9\n", &settings);
  const struct {
    int variable;
    int16_t code;
    bool want;
  } kCases[] = {
      {0, 9, true}, {2, 9, true}, {1, 9, false}, {0, 8, false}, {-1, 9, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.variable) + "," + std::to_string(c.code));
    EXPECT_EQ(is_missing(settings, c.variable, c.code), c.want);
  }
}

// Negative codes must compare as signed: -1 is less than 5, whereas its unsigned 16-bit form 65535
// is not. The row with 32767 against -32768 rules out comparing by a 16-bit difference, since
// 65535 does not fit one.
TEST(FilterPasses, ComparesAsSignedCodes) {
  using enum ComparisonOp;
  const struct {
    ComparisonOp op;
    int16_t value;
    int16_t code;
    bool want;
  } kCases[] = {
      {kEqual, 3, 3, true},           {kEqual, 3, 4, false},
      {kEqual, -1, -1, true},         {kNotEqual, 3, -1, true},
      {kNotEqual, 3, 0, true},        {kNotEqual, 3, 4, true},
      {kNotEqual, 3, 3, false},       {kLess, 5, -1, true},
      {kLess, 5, 5, false},           {kLess, 0, -32768, true},
      {kGreater, 2, -1, false},       {kGreater, 2, 3, true},
      {kGreater, 2, 2, false},        {kLessOrEqual, 3, -1, true},
      {kLessOrEqual, 3, 0, true},     {kLessOrEqual, 3, 3, true},
      {kLessOrEqual, 3, 4, false},    {kGreaterOrEqual, 3, 3, true},
      {kGreaterOrEqual, 3, 9, true},  {kGreaterOrEqual, 3, -1, false},
      {kGreaterOrEqual, 3, 2, false}, {kGreaterOrEqual, -32768, 32767, true},
      {kNone, 0, 0, false},           {kNone, 3, 3, false},
      {kNone, 3, -1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " " + std::to_string(c.value) + " vs " +
                 std::to_string(c.code));
    // `wide_value` keeps its default 0 and just `value` is set. A filter_passes that compared with
    // the wide value would fail the first row, 3 equal to 3.
    CaseFilter filter;
    filter.active = true;
    filter.op = c.op;
    filter.value = c.value;
    EXPECT_EQ(filter_passes(filter, c.code), c.want);
  }
}

TEST(FindVariable, GivesTheFirstVariableOfANameAndFindLastVariableTheLast) {
  // An array and not a pointer, so that sizeof gives the full length: the view then runs past the
  // NUL inside "ab\0c" and leaves out the terminator. The variables get the indices age 0, sex 1,
  // age 2, ab\0c 3 and age 4.
  static constexpr char kText[] = "format\nage 1 2\nsex 3 3\nage 4 5\nab\0c 6 6\nage 7 8\n";
  TabulationSettings settings;
  read_parameter_text(std::string_view(kText, sizeof kText - 1), &settings);
  const struct {
    std::string_view name;
    int want_first, want_last;
  } kCases[] = {
      {"age", 0, 4},
      {"sex", 1, 1},
      {std::string_view("ab\0c", 4), 3, 3},
      {"ab", -1, -1},  // a name is not cut at a NUL
      {"income", -1, -1},
      {"ag", -1, -1},
      {"ages", -1, -1},
      {"AGE", -1, -1},  // names are compared exactly
      {"", -1, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(find_variable(settings, c.name), c.want_first);
    EXPECT_EQ(find_last_variable(settings, c.name), c.want_last);
  }
}

// The name index stores variable numbers and a hash, not the names, so it must stay right when the
// vector of variables moves. With at most half its slots in use, 5000 names need 10000 slots,
// hence at least 16384 as a power of two.
TEST(FindVariable, KeepsEveryNameWhileTheVariablesGrow) {
  // Every name defined twice, far apart: the variables and their index grow many times.
  constexpr int kNames = 5000;
  std::string text = "format\n";
  // The second round brings no new name. It moves the last variable of name i to 5000 + i and must
  // leave its first at i.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kNames; ++i) text.append("v").append(std::to_string(i)).append(" 1 2\n");
  TabulationSettings settings;
  read_parameter_text(text, &settings);
  ASSERT_EQ(settings.variables.size(), size_t{2 * kNames});
  for (int i = 0; i < kNames; ++i) {
    const std::string name = std::string("v").append(std::to_string(i));
    // ASSERT stops at the first wrong name, so a broken index does not report thousands of
    // failures.
    ASSERT_EQ(find_variable(settings, name), i) << name;
    ASSERT_EQ(find_last_variable(settings, name), kNames + i) << name;
  }
}

TEST(FindLabel, HasLabelsForCodesZeroToNineOnlyTheLaterEntryHolding) {
  // Variables 0 and 1 both have labels for codes 0 and 9: no code outside 0..9 may reach them.
  TabulationSettings settings;
  read_parameter_text(
      "format\nsex 1 2\nage 3 4\nsex 5 6\nlabels\nsex 0 none\nsex 9 nine\nsex 10 ten\n"
      "sex -1 minus\nage 0 zero\nage 9 old\nsex 9 niner\n",
      &settings);
  // The odd codes are those that would hit a neighbour's label if variable and code were joined as
  // variable * 10 + code: (0, 10) would find "zero", (0, 19) "old", (1, -1) "niner" and (-1, 10)
  // "none". Variable 2 is the second "sex" and has no labels, since entries go to the first.
  // Variable 3 does not exist.
  const struct {
    int variable, code;
    const char* want;  // nullptr: no label
  } kCases[] = {
      {0, 0, "none"},  {0, 9, "niner"}, {0, 1, nullptr},  {0, 10, nullptr},  {0, -1, nullptr},
      {1, 0, "zero"},  {1, 9, "old"},   {1, -1, nullptr}, {1, -10, nullptr}, {0, 19, nullptr},
      {2, 0, nullptr}, {2, 9, nullptr}, {3, 0, nullptr},  {-1, 0, nullptr},  {-1, 10, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.variable) + "," + std::to_string(c.code));
    const std::string* label = find_label(settings, c.variable, c.code);
    if (c.want == nullptr) {
      // The message is evaluated just when the expectation fails, which means `label` is not null,
      // so reading *label is valid there.
      EXPECT_EQ(label, nullptr) << *label;
    } else {
      // ASSERT rather than EXPECT: a null label must end the test before the next line
      // dereferences it.
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(*label, c.want);
    }
  }
}

// File lines open real files: these tests run in a fresh directory of their own.
class ParameterFileTest : public ::testing::Test {
 protected:
  // File names are lower-cased before opening, so "survey.dat" can be reached from "FILE
  // Survey.DAT", while "Upper.DAT" is there to show that a name with capitals on disk is not
  // found.
  void SetUp() override {
    write("a.dat", "from a\n");
    write("b.dat", "from b\n");
    write("Upper.DAT", "upper\n");
    write("survey.dat", "survey\n");
  }
  static void write(const std::string& name, const std::string& text) { write_file(name, text); }
  // The first line of the data file that `text` leaves open, or "(none)".
  static std::string data_of(const std::string& text) {
    TabulationSettings settings;
    read_parameter_text(text, &settings);
    // A negative descriptor means that no file line opened anything. It is told apart from an open
    // but empty or unreadable file, which gives an empty string.
    if (settings.data_file.fd < 0) return "(none)";
    char buffer[64] = {};
    // Reads through the bare descriptor, so the expected texts also show that the parser left the
    // file at its first byte. Up to 63 bytes are taken, enough for the one-line files of SetUp.
    const ssize_t n = ::read(settings.data_file.fd, buffer, sizeof buffer - 1);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // As a member it is constructed before SetUp writes its files and destroyed after the test has
  // ended.
  ScratchDirectory scratch_;
};

TEST_F(ParameterFileTest, FileLinesOpenTheDataFileByItsLowerCaseName) {
  const struct {
    const char* name;
    const char* text;
    const char* want;
  } kCases[] = {
      {"a file line", "file a.dat\n", "from a\n"},
      {"the name is lower-cased", "FILE Survey.DAT\n", "survey\n"},
      {"without line feed", "file a.dat", "from a\n"},
      {"words after the name are ignored", "file a.dat b.dat\n", "from a\n"},
      {"the keyword by its first characters", "filexyz a.dat\n", "from a\n"},
      {"a later file line replaces the data file", "file a.dat\nfile b.dat\n", "from b\n"},
      {"a line after a file line is a file line", "file a.dat\nxx b.dat\n", "from b\n"},
      {"a blank line after a file line is ignored", "file a.dat\n\n  \n", "from a\n"},
      {"no file line", "format\nage 1 2\n", "(none)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_of(c.text), c.want);
  }
}

// The message shows the name in capitals, whatever was written, though the lower-case name is the
// one looked up. "filecount 1 2" under format is taken as a file line by its prefix and tries to
// open "1". A directory such as "." counts as unopenable, and a failing second file line is fatal
// even when the first one succeeded.
TEST_F(ParameterFileTest, ADataFileThatCannotBeOpenedIsFatal) {
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"file nosuch.dat\n", "\nCANNOT OPEN NOSUCH.DAT -- KELDO ABORTING\n"},
      {"file Upper.DAT\n", "\nCANNOT OPEN UPPER.DAT -- KELDO ABORTING\n"},
      {"file .\n", "\nCANNOT OPEN . -- KELDO ABORTING\n"},
      {"format\nfilecount 1 2\n", "\nCANNOT OPEN 1 -- KELDO ABORTING\n"},
      {"file a.dat\nthen nosuch.dat\n", "\nCANNOT OPEN NOSUCH.DAT -- KELDO ABORTING\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ExpectFatal(
        [&] {
          TabulationSettings settings;
          read_parameter_text(c.text, &settings);
        },
        c.want);
  }
}

TEST_F(ParameterFileTest, ReadingAFileGivesWhatReadingTheTextGivesAndClosesIt) {
  // Long enough to cross the reader's blocks, with CR LF lines and long lines on the way.
  std::string text = "file a.dat\r\nformat\r\n";
  constexpr int kEntries = 11000;
  // The last column runs through 1 to 50, so neighbouring entries differ and a line lost or
  // doubled at a block boundary changes the description.
  for (int i = 0; i < kEntries; ++i) {
    const std::string number = std::to_string(i);
    text.append("v").append(number).append(" 1 ").append(std::to_string(i % 50 + 1)).append("\r\n");
    // These lines exceed 256 characters. The first piece holds the entry and the second just
    // blanks, which are ignored, so one line gives one variable. They end in a bare line feed,
    // which mixes both line ends in one text.
    if (i % 300 == 0)
      text.append("w").append(number).append(" 3 4").append(spaces(400)).append("\n");
  }
  text += "labels\nv7 1 seven\nmissing\nv8 9\nif v9 < 3\n";
  // 2 << 16 is 131072 bytes. The check keeps a later cut in kEntries from quietly making the text
  // too short for its purpose.
  ASSERT_GT(text.size(), size_t{2} << 16);
  write("big.par", text);

  TabulationSettings from_text;
  read_parameter_text(text, &from_text);
  TabulationSettings from_file;
  const int fd = open_text_file("big.par");
  ASSERT_GE(fd, 0);
  read_parameter_file(fd, &from_file);
  EXPECT_EQ(describe(from_file), describe(from_text));
  // The w lines come at i = 0, 300, ..., 10800, which is 11000 / 300 rounded up: (11000 + 299) /
  // 300 = 37. That makes 11037 variables.
  EXPECT_EQ(from_file.variables.size(), size_t{kEntries + (kEntries + 299) / 300});
  // fcntl gives -1 for a descriptor that is not open. The check needs the number to stay unused: a
  // data file opened after the parameter file was closed could receive it and make this fail.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the parameter file was left open";

  // A bad line past the first blocks is reported with the same number.
  write("bad.par", text + "bad\n");
  const int bad_fd = open_text_file("bad.par");
  ASSERT_GE(bad_fd, 0);
  // Two lines open the text, 11000 v lines and 37 w lines follow, then five from "labels" to the
  // if line, and the bad one: 11045. A split line counts once. "bad" stands in the if section and
  // is fatal for want of an operator and a value.
  const long lines = 2 + kEntries + (kEntries + 299) / 300 + 5 + 1;
  ExpectFatal(
      [&] {
        TabulationSettings settings;
        read_parameter_file(bad_fd, &settings);
      },
      bad_line(static_cast<int>(lines), "bad"));
  // The reader owns the descriptor on the failing path as well: it must be closed even though the
  // call ended in an exception.
  EXPECT_EQ(::fcntl(bad_fd, F_GETFD), -1) << "the parameter file was left open after a fatal line";
}

}  // namespace
}  // namespace keldo
