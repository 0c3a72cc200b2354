/*
 * Tests the strict field check: first the text rule alone on short strings, then a whole scan of a
 * scratch file whose error message must name the right line, columns and text.
 */
#include "strict_check.h"

#include <gtest/gtest.h>

#include <string>

#include "fatal.h"
#include "settings.h"
#include "test_support.h"

namespace keldo {
namespace {

// The last two cases show that a line feed or carriage return is not a blank, unlike a space or
// tab.
TEST(IsBlankOrNumber, TakesBlanksASignDigitsBlanksAndNothingElse) {
  const struct {
    const char* text;
    bool want;
  } kCases[] = {
      {"", true},      {"   ", true},  {"\t ", true},   {"7", true},    {" -12 ", true},
      {"+0", true},    {"003", true},  {"1 ", true},    {"-", false},   {"+ 1", false},
      {"1 2", false},  {"1x", false},  {"x", false},    {"--1", false}, {"1-", false},
      {"1.5", false},  {"\n", false},  {"1\r", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_blank_or_number(c.text), c.want) << c.text;
}

TEST(CheckFieldsStrictly, NamesTheFirstBadLineCountingLinesNotRecordPieces) {
  TabulationSettings settings;
  ParameterFileOptions options;
  options.open_data_file = false;
  read_parameter_text("format\na 1 2\nb 3 4\n", &settings, options);
  // A line of 310 characters is two records (the second of blanks); the next line is line 2
  // all the same.
  std::string data = " 1 5" + std::string(306, ' ') + "\n";
  // Two characters fill columns 1-2 with a bad number for a and leave b, in columns 3-4, with no
  // text.
  data += "1a\n";
  const struct {
    int variable;
    const char* want;  // the option-mode message, or "" for none
  } kCases[] = {
      {0, "data line 2: a (columns 1-2) holds '1a', which is not a number"},
      {1, "data line 2: b (columns 3-4) runs past the end of the record ('' from column 3)"},
  };
  // Each case gets its own file and source, since a check reads the data through and stops at its
  // throw.
  for (const auto& c : kCases) {
    ScratchFile file(data);
    DataSource source = file.source();
    try {
      check_fields_strictly(settings, {c.variable}, &source);
      // Without this a check that threw nothing would pass the test unnoticed.
      ADD_FAILURE() << "no error for variable " << c.variable;
    } catch (const FatalError& error) {
      EXPECT_EQ(error.line, c.want);
    }
  }
}

}  // namespace
}  // namespace keldo
