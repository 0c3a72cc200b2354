/*
 * Pins down how next_record cuts text: most cases run from memory through records_of, which
 * collects records until the reader returns false, and are compared as whole lists. Two further
 * tests look at the end of the data, once by asking again and once on a pipe, to show that nothing
 * after a Ctrl-Z is taken from the descriptor.
 */
#include "records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace keldo {
namespace {

using Records = std::vector<std::string>;

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Every record next_record gives from `text`, each checked for its terminator.
Records records_of(std::string_view text) {
  TextSource source = memory_source(text);
  RecordBuffer record;
  Records records;
  while (next_record(&source, &record)) {
    EXPECT_EQ(record.text[record.length], '\0');
    // The length is passed because a record may hold a NUL, where a plain C string would stop
    // short.
    records.emplace_back(record.text, static_cast<size_t>(record.length));
  }
  return records;
}

TEST(NextRecord, CutsLinesIntoRecordsAsText) {
  const std::string a255 = repeat('a', 255), a256 = repeat('a', 256);
  // A line of 255 characters and its line feed fills one record of 256; with 256 characters the
  // line feed becomes a record of its own, and 300 give 256, then 44 and the line feed. The
  // literals are split after \x1a because a hex escape would swallow the digits that follow, while
  // \000 stops after three octal digits, so "1\0002\n" is four characters.
  const struct {
    const char* name;
    std::string text;
    Records want;
  } kCases[] = {
      {"empty text", "", {}},
      {"one line", "12\n", {"12\n"}},
      {"empty lines are records", "\n\n", {"\n", "\n"}},
      {"carriage return line feed", "7\r\n", {"7\n"}},
      {"carriage returns dropped anywhere", "\ra\rb\r\r\n", {"ab\n"}},
      {"a lone carriage return", "\r", {}},
      {"last line without line feed", "1\n3", {"1\n", "3"}},
      {"last line ending in a carriage return", "x\r", {"x"}},
      {"Ctrl-Z ends the data mid-line",
       "12\x1a"
       "34\n",
       {"12"}},
      {"Ctrl-Z at the start",
       "\x1a"
       "12\n",
       {}},
      {"Ctrl-Z at a line start",
       "1\n\x1a"
       "2\n",
       {"1\n"}},
      {"Ctrl-Z after a carriage return", "5\r\x1a\n", {"5"}},
      {"NUL is an ordinary character", std::string("1\0002\n", 4), {std::string("1\0002\n", 4)}},
      {"255 characters and the line feed", a255 + "\n", {a255 + "\n"}},
      {"256 characters and the line feed", a256 + "\n", {a256, "\n"}},
      {"257 characters and the line feed", repeat('a', 257) + "\n", {a256, "a\n"}},
      {"300 characters and the line feed", repeat('a', 300) + "\n", {a256, repeat('a', 44) + "\n"}},
      {"512 characters without line feed", repeat('a', 512), {a256, a256}},
      {"carriage returns are not counted",
       repeat('a', 100) + "\r" + repeat('a', 155) + "\r\n",
       {a255 + "\n"}},
      {"256 characters, carriage return, line feed", a256 + "\r\n", {a256, "\n"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records_of(c.text), c.want);
  }
}

TEST(NextRecord, ReturnsNoneAgainOnceTheDataHasEnded) {
  TextSource source = memory_source("1\n2");
  RecordBuffer record;
  ASSERT_TRUE(next_record(&source, &record));
  ASSERT_TRUE(next_record(&source, &record));
  EXPECT_EQ(std::string(record.text, static_cast<size_t>(record.length)), "2");
  // Asking again must stay harmless: each call resets the length, so no caller sees the old "2"
  // once more.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(next_record(&source, &record));
    EXPECT_EQ(record.length, 0);
  }
}

TEST(NextRecord, ReadsNothingFromADescriptorAfterCtrlZ) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string first = "1\n\x1a";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  TextSource source = descriptor_source(fds[0]);
  RecordBuffer record;
  ASSERT_TRUE(next_record(&source, &record));
  EXPECT_EQ(std::string(record.text, static_cast<size_t>(record.length)), "1\n");
  // The pipe is empty but its write end is still open, so a reader that tried for more data here
  // would block instead of returning false.
  EXPECT_FALSE(next_record(&source, &record));
  // Whatever comes later stays unread.
  ASSERT_EQ(::write(fds[1], "2\n", 2), 2);
  ::close(fds[1]);
  EXPECT_FALSE(next_record(&source, &record));
  char rest[8];
  // Both bytes written after the Ctrl-Z are still in the pipe; had next_record read again, fewer
  // than 2 would be left.
  EXPECT_EQ(::read(fds[0], rest, sizeof rest), 2);
  ::close(fds[0]);
}

}  // namespace
}  // namespace keldo
