/*
 * Checks the progress text against a table of sizes and times, the mid-line decision against real
 * pseudo-terminals, a pipe and a file, and the drawn line by reading back what reached a
 * pseudo-terminal. Where no pseudo-terminal can be had, the tests that need one are skipped. The
 * drawing tests keep the ProgressLine in an inner block: leaving it joins the thread and writes
 * the erasing, so what is drained afterwards is complete.
 */
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_support.h"

namespace keldo {
namespace {

// Settings that draw the line on `terminal` at once, and again every 10 ms.
ProgressSettings drawn_at_once(int terminal) {
  ProgressSettings settings;
  settings.fd = terminal;
  settings.delay_ms = 0;
  settings.interval_ms = 10;
  return settings;
}

TEST(ProgressText, ShowsBytesShareOfAKnownSizeAndRate) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  // 1.5 of 4 GiB is 37.5%, shown as 37%, and over 2 seconds makes 768 MiB/s. The unit changes at
  // 1024, so 1000 stays in bytes, while 2000 / 1024 = 1.95 prints as 2.0 KiB.
  const struct {
    const char* name;
    int64_t bytes, total;
    double seconds;
    const char* want;
  } kCases[] = {
      {"nothing yet", 0, 100, 0.0, "keldo: 0 B of 100 B read (0%)"},
      {"a stream has no share", 512, -1, 1.0, "keldo: 512 B read, 512 B/s"},
      {"binary units", 3 * kGiB / 2, 4 * kGiB, 2.0,
       "keldo: 1.5 GiB of 4.0 GiB read (37%), 768.0 MiB/s"},
      {"the share is rounded down", 999, 1000, 1.0, "keldo: 999 B of 1000 B read (99%), 999 B/s"},
      {"all of it", 1536, 1536, 0.5, "keldo: 1.5 KiB of 1.5 KiB read (100%), 3.0 KiB/s"},
      {"a file that grew stays at 100%", 2000, 1000, 1.0,
       "keldo: 2.0 KiB of 1000 B read (100%), 2.0 KiB/s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_text(c.bytes, c.total, c.seconds), c.want);
  }
}

TEST(ProgressStartsMidLine, OnlyAfterAQuestionAnsweredFromElsewhereWhoseLineNothingEnded) {
  PseudoTerminal pty, other;
  if (!pty.available() || !other.available()) GTEST_SKIP() << "no pseudo-terminal here";
  int answer_pipe[2];
  ASSERT_EQ(::pipe(answer_pipe), 0);
  ScratchFile file("");
  const int out_file = file.open_descriptor();
  const int same_terminal = pty.open_terminal();  // another descriptor on the same terminal
  ASSERT_GE(same_terminal, 0);
  // Each case is judged against pty.terminal. Output on that same terminal ends the question's
  // line, through whichever descriptor it goes; a second pseudo-terminal counts as elsewhere, like
  // a pipe or a file.
  const struct {
    const char* name;
    bool question_asked;
    int answer_fd, out_fd;
    bool want;
  } kCases[] = {
      {"the table's line feeds end the question's line on the same terminal", true,
       answer_pipe[0], same_terminal, false},
      {"the terminal itself as standard output", true, answer_pipe[0], pty.terminal, false},
      {"standard output to a pipe", true, answer_pipe[0], answer_pipe[1], true},
      {"standard output to a file", true, answer_pipe[0], out_file, true},
      {"standard output on another terminal", true, answer_pipe[0], other.terminal, true},
      {"the answer typed on the terminal ends the line", true, pty.terminal, answer_pipe[1],
       false},
      {"no question", false, answer_pipe[0], answer_pipe[1], false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_starts_mid_line(c.question_asked, c.answer_fd, c.out_fd, pty.terminal),
              c.want);
  }
  ::close(same_terminal);
  ::close(out_file);
  ::close(answer_pipe[0]);
  ::close(answer_pipe[1]);
}

TEST(ProgressLine, DrawsOnTheTerminalAfterTheDelayAndErasesItself) {
  PseudoTerminal pty;
  if (!pty.available()) GTEST_SKIP() << "no pseudo-terminal here";
  std::string shown;
  {
    ProgressLine line(drawn_at_once(pty.terminal), 4096);
    ASSERT_NE(line.counter(), nullptr);
    line.counter()->fetch_add(1024);
    // Wait for a line that shows the bytes (the first may have been drawn before they were).
    pty.read_until(&shown, "keldo: 1.0 KiB of 4.0 KiB read (25%)", 20000);
  }
  EXPECT_NE(shown.find("\rkeldo: 1.0 KiB of 4.0 KiB read (25%)"), std::string::npos) << shown;
  // The line's destructor has run by now, so the erasing is already written and this collects it
  // along with any redraws not yet read.
  shown += pty.drain(1000);
  // The erasing: back to the start, blanks over the widest line drawn, back again.
  const size_t last = shown.rfind('\r', shown.size() - 2);
  // Searching from size() - 2 passes over the return that closes the erasing, so `last` is the one
  // that opens it.
  ASSERT_NE(last, std::string::npos);
  const std::string erase = shown.substr(last);
  std::string blanks(erase.size(), ' ');
  blanks.front() = blanks.back() = '\r';
  EXPECT_EQ(erase, blanks) << shown;
  // The two returns are not blanks. The erased width may exceed this text, because a drawn line
  // goes on with the rate.
  EXPECT_GE(erase.size() - 2, std::string("keldo: 1.0 KiB of 4.0 KiB read (25%)").size());
}

TEST(ProgressLine, AShortScanOrNoTerminalShowsNothing) {
  PseudoTerminal pty;
  if (!pty.available()) GTEST_SKIP() << "no pseudo-terminal here";
  ProgressSettings settings;
  settings.fd = pty.terminal;
  settings.delay_ms = 60000;
  {
    ProgressLine line(settings, -1);
    ASSERT_NE(line.counter(), nullptr);
    // The counter takes bytes even while no line is drawn. The minute's delay does not hold up the
    // test: the destructor wakes the thread, which returns without drawing.
    line.counter()->fetch_add(1 << 20);
  }
  EXPECT_EQ(pty.drain(200), "");
  ProgressLine none(ProgressSettings{}, 100);
  EXPECT_EQ(none.counter(), nullptr);
}

TEST(ProgressLine, StartsOnANewLineWhenTheCursorStandsAfterOtherText) {
  PseudoTerminal pty;
  if (!pty.available()) GTEST_SKIP() << "no pseudo-terminal here";
  ProgressSettings settings = drawn_at_once(pty.terminal);
  settings.starts_mid_line = true;
  std::string shown;
  {
    ProgressLine line(settings, -1);
    pty.read_until(&shown, "keldo: ", 20000);
  }
  shown += pty.drain(1000);
  // The terminal turns the line feed into a return and a line feed; it comes once, first.
  EXPECT_EQ(shown.rfind("\r\n\rkeldo: ", 0), size_t{0}) << shown;
  // Searching from index 2 starts just past the expected line feed at index 1, so neither a redraw
  // nor the erasing may have added another.
  EXPECT_EQ(shown.find('\n', 2), std::string::npos) << shown;
}

}  // namespace
}  // namespace keldo
