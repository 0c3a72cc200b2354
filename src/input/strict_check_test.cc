/*
 * Tests the number check on single texts, then the strict option through whole scans. The scans
 * read the same data from a file and from a pipe, with several thread and range counts, and must
 * end in the same message each time. The visitor and the tally do nothing, so only the check has
 * work to do.
 */
#include "strict_check.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "fatal.h"
#include "scan.h"
#include "test_support.h"

namespace keldo {
namespace {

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

// The least that scan_source is given here: an empty tally, a way to add two, and a visitor that
// ignores its records.
struct NoTally {};
[[maybe_unused]] void add_tally(NoTally*, const NoTally&) {}
struct NoVisit {
  void operator()(const char*, int) {}
};

// The first fault of the data, on one range, on many small ones and through a pipe.
TEST(StrictCheck, NamesTheFirstBadLineOnEveryScanCountingLinesNotRecordPieces) {
  // Columns are 0-based here and 1-based in the messages: {0, 1} is reported as "columns 1-2".
  const std::vector<StrictField> fields = {{"a", 0, 1}, {"b", 2, 3}};
  // A line of 310 characters is two records (the second of blanks); line numbers go on by
  // lines all the same.
  std::string data = " 1 5" + std::string(306, ' ') + "\n";
  for (int i = 0; i < 2000; ++i) data += " 2 3\n";
  data += " 3 4\n1a 5\n 9\n";
  const struct {
    size_t field;
    const char* want;  // the option-mode message, or "" for none
  } kCases[] = {
      {0, "data line 2003: a (columns 1-2) holds '1a', which is not a number"},
      {1, "data line 2004: b (columns 3-4) runs past the end of the record ('' from column 3)"},
  };
  for (const auto& c : kCases) {
    const std::vector<StrictField> checked = {fields[c.field]};
    for (const auto& [threads, per_thread] : {std::pair{1, 1}, {4, 1}, {4, 6}}) {
      for (const bool pipe : {false, true}) {
        ScratchFile file(data);
        PipeFeed feed(pipe ? data : std::string());
        DataSource source = pipe ? feed.source() : file.source();
        ScanOptions options;
        options.threads = threads;
        options.ranges_per_thread = per_thread;
        // Small enough for the 10,324 bytes of data to be cut into 24 ranges of about 430.
        options.min_range_bytes = 64;
        options.block_size = 4096;
        options.strict = &checked;
        NoTally tally;
        try {
          scan_source(&source, options, [](NoTally*) { return NoVisit{}; }, &tally);
          ADD_FAILURE() << "no error for field " << c.field;
        } catch (const FatalError& error) {
          EXPECT_EQ(error.line, c.want)
              << threads << " threads, " << per_thread << " ranges each, pipe " << pipe;
        }
      }
    }
  }
}

}  // namespace
}  // namespace keldo
