#include "input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fatal.h"
#include "test_support.h"

namespace keldo {
namespace {

using Records = std::vector<std::string>;

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Every record of `text` as the reference reader gives it.
Records reference_records(std::string_view text) {
  TextSource source = memory_source(text);
  RecordBuffer record;
  Records records;
  while (next_record(&source, &record)) {
    EXPECT_EQ(record.text[record.length], '\0');
    records.emplace_back(record.text, static_cast<size_t>(record.length));
  }
  return records;
}

struct Collect {
  Records* records;
  void operator()(const char* text, int length) const {
    records->emplace_back(text, static_cast<size_t>(length));
  }
};

// A regular file holding `text`, removed when dropped.
struct TempFile {
  explicit TempFile(std::string_view text) {
    char name[] = "/tmp/keldo_input_test_XXXXXX";
    fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path = name;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd = -1;
  std::string path;
};

// The records of a file scanned range by range, merged in order up to the first range in which
// the data ended, as the tabulators merge their per-range counts.
Records ranged_records(int fd, const ScanOptions& options, std::vector<ScanRange>* plan) {
  *plan = plan_scan(fd, options);
  Records merged;
  bool ended = false;
  for (const ScanRange& range : *plan) {
    Records part;
    Collect collect{&part};
    ended = scan_range(fd, range, collect, options.block_size);
    merged.insert(merged.end(), part.begin(), part.end());
    if (ended) break;
  }
  EXPECT_TRUE(ended) << "no range reported the end of the data";
  return merged;
}

TEST(ReadDecimal, ReadsSignsDigitsAndWrapsModulo65536) {
  const struct {
    const char* name;
    std::string text;
    int16_t want;
  } kCases[] = {
      {"empty", "", 0},
      {"only white space", " \t\n\v\f\r", 0},
      {"digits then letters", "12abc", 12},
      {"white space of every kind first", " \t\n\v\f\r5", 5},
      {"minus", "-17", -17},
      {"plus", "+17", 17},
      {"sign not directly before the digits", "- 5", 0},
      {"two signs", "+-5", 0},
      {"sign alone", "-", 0},
      {"point ends the digits", "2.5", 2},
      {"exponent is not read", "1e5", 1},
      {"32767", "32767", 32767},
      {"32768 wraps", "32768", -32768},
      {"65535 wraps", "65535", -1},
      {"65536 wraps to 0", "65536", 0},
      {"-32768", "-32768", -32768},
      {"-32769 wraps", "-32769", 32767},
      {"-65536 wraps to 0", "-65536", 0},
      {"2^32 + 1", "4294967297", 1},
      {"leading zeros", "0000012345", 12345},
      {"NUL ends the digits", std::string("1\0002", 3), 1},
      {"NUL before the digits", std::string("\0002", 2), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_decimal(c.text.data(), c.text.size()), c.want);
  }
  // Only the given length is read.
  EXPECT_EQ(read_decimal("123", 2), 12);
  EXPECT_EQ(read_decimal("-5", 1), 0);
}

TEST(FieldCode, AppliesTheBlankRuleAndTheDecimalReading) {
  const struct {
    const char* name;
    std::string record;
    int first, last;
    int16_t want;
  } kCases[] = {
      {"one column: a space is blank", " \n", 0, 0, -1},
      {"one column: a digit", "7\n", 0, 0, 7},
      {"one column: a tab is not blank", "\t\n", 0, 0, 0},
      {"one column: a letter", "a\n", 0, 0, 0},
      {"one column: a lone minus sign", "-\n", 0, 0, 0},
      {"two columns: two spaces are blank", "  \n", 0, 1, -1},
      {"two columns: space and digit", " 7\n", 0, 1, 7},
      {"two columns: digit and space", "7 \n", 0, 1, 7},
      {"two columns: leading zero", "07\n", 0, 1, 7},
      {"two columns: -1 reads as the blank code", "-1\n", 0, 1, -1},
      {"two columns: -3", "-3\n", 0, 1, -3},
      {"two columns: plus sign", "+4\n", 0, 1, 4},
      {"two columns: trailing minus", "4-\n", 0, 1, 4},
      {"two columns: letter first", "x5\n", 0, 1, 0},
      {"three columns of spaces are not blank", "   \n", 0, 2, 0},
      {"three columns: spaces and 9", "  9\n", 0, 2, 9},
      {"three columns: space inside", "1 2\n", 0, 2, 1},
      {"five columns: 32767", "32767\n", 0, 4, 32767},
      {"five columns: 32768 wraps", "32768\n", 0, 4, -32768},
      {"five columns: 65536 wraps to 0", "65536\n", 0, 4, 0},
      {"field inside a longer record", "ab 42cd\n", 2, 4, 42},
      {"last below first", "12\n", 1, 0, 0},
      {"last below first on blanks", "  \n", 1, 0, 0},
      {"12: columns 0..1", "12\n", 0, 1, 12},
      {"12: columns 1..2 hold 2 and the line feed", "12\n", 1, 2, 2},
      {"12: columns 1..3 end at the record's end", "12\n", 1, 3, 2},
      {"12: the line feed alone", "12\n", 2, 2, 0},
      {"12: the record's end", "12\n", 3, 3, 0},
      {"12: line feed and end are not blank", "12\n", 2, 3, 0},
      {"12: a field past the record's end", "12\n", 4, 4, 0},
      {"12: a wide field past the record's end", "12\n", 10, 40, 0},
      {"5 space: the space is blank", "5 \n", 1, 1, -1},
      {"5 space: space and line feed are not blank", "5 \n", 1, 2, 0},
      {"last line without line feed: its digit", "3", 0, 0, 3},
      {"last line without line feed: its end", "3", 1, 1, 0},
      {"last line without line feed: two columns over one", "3", 0, 1, 3},
      {"a space at the record's end is not a blank pair", " ", 0, 1, 0},
      {"a space at the record's end is a blank column", " ", 0, 0, -1},
      {"empty line: column 0", "\n", 0, 0, 0},
      {"empty line: column 1", "\n", 1, 1, 0},
      {"empty line: columns 0..1", "\n", 0, 1, 0},
      {"NUL column", std::string("\0\n", 2), 0, 0, 0},
      {"NUL then digit", std::string("\0005\n", 3), 0, 1, 0},
      {"NUL ends the digits", std::string("5\0007\n", 4), 0, 2, 5},
      {"space and NUL are not blank", std::string(" \0\n", 3), 0, 1, 0},
      {"digits after a NUL are still inside the record", std::string("\0\0 9\n", 5), 3, 3, 9},
      {"white space before the sign", " -5\n", 0, 2, -5},
      {"end of a full 256-character record", repeat('x', 250) + "000042", 250, 300, 42},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(field_code(c.record.data(), static_cast<int>(c.record.size()), c.first, c.last),
              c.want);
  }
}

TEST(NextRecord, CutsLinesIntoRecordsAsText) {
  const std::string a255 = repeat('a', 255), a256 = repeat('a', 256);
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
    EXPECT_EQ(reference_records(c.text), c.want);
  }
}

TEST(NextRecord, ReturnsNoneAgainOnceTheDataHasEnded) {
  TextSource source = memory_source("1\n2");
  RecordBuffer record;
  ASSERT_TRUE(next_record(&source, &record));
  ASSERT_TRUE(next_record(&source, &record));
  EXPECT_EQ(std::string(record.text, static_cast<size_t>(record.length)), "2");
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
  EXPECT_FALSE(next_record(&source, &record));
  // Whatever comes later stays unread.
  ASSERT_EQ(::write(fds[1], "2\n", 2), 2);
  ::close(fds[1]);
  EXPECT_FALSE(next_record(&source, &record));
  char rest[8];
  EXPECT_EQ(::read(fds[0], rest, sizeof rest), 2);
  ::close(fds[0]);
}

// Texts full of what the scanners must get right: line feeds, carriage returns, Ctrl-Z, NUL
// characters, and lines around and over 256 characters, often across block boundaries.
std::string random_text(std::mt19937* rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  const int pieces = std::uniform_int_distribution<int>(0, 40)(*rng);
  const bool with_ctrl_z = percent(*rng) < 40;
  std::string text;
  for (int i = 0; i < pieces; ++i) {
    const int kind = percent(*rng);
    if (kind < 12) {
      // A long line, around the record capacity or far over it.
      static const int kLengths[] = {254, 255, 256, 257, 300, 511, 512, 513, 700};
      const int length = kLengths[std::uniform_int_distribution<int>(0, 8)(*rng)];
      std::string line(static_cast<size_t>(length), 'L');
      if (percent(*rng) < 50)
        line[std::uniform_int_distribution<size_t>(0, line.size() - 1)(*rng)] = '\r';
      text += line;
      if (percent(*rng) < 80) text += percent(*rng) < 30 ? "\r\n" : "\n";
    } else {
      // A short stretch of unusual bytes and ordinary ones.
      static const char kBytes[] = {'\n', '\n', '\n', '\r', '\0', '1', '2', ' ', 'x'};
      const int length = std::uniform_int_distribution<int>(0, 12)(*rng);
      for (int k = 0; k < length; ++k)
        text += kBytes[std::uniform_int_distribution<int>(0, 8)(*rng)];
      if (with_ctrl_z && percent(*rng) < 4) text += kCtrlZ;
    }
  }
  return text;
}

TEST(Scanners, YieldExactlyTheRecordsOfTheReferenceReader) {
  std::mt19937 rng(20240917);
  static const size_t kBlockSizes[] = {1, 7, 64, 300};
  static const int kThreads[] = {1, 2, 3, 7, 16};
  for (int round = 0; round < 160; ++round) {
    const std::string text = random_text(&rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(text.size()) + " bytes");
    const Records want = reference_records(text);

    Records from_memory;
    Collect collect{&from_memory};
    scan_memory(text, collect);
    EXPECT_EQ(from_memory, want) << "scan_memory";

    TempFile file(text);
    {
      TextSource source = descriptor_source(file.fd);
      RecordBuffer record;
      Records from_descriptor;
      while (next_record(&source, &record))
        from_descriptor.emplace_back(record.text, static_cast<size_t>(record.length));
      EXPECT_EQ(from_descriptor, want) << "next_record on a descriptor";
    }
    for (const size_t block_size : kBlockSizes) {
      SCOPED_TRACE("block size " + std::to_string(block_size));
      // The small blocks only on short texts: a byte per read costs a system call.
      if (block_size == 1 && text.size() > 1500) continue;
      {
        PipeFeed feed(text);
        Records from_pipe;
        Collect pipe_collect{&from_pipe};
        scan_stream(feed.read_fd, pipe_collect, block_size);
        EXPECT_EQ(from_pipe, want) << "scan_stream on a pipe";
      }
      {
        ::lseek(file.fd, 0, SEEK_SET);
        Records from_file;
        Collect file_collect{&from_file};
        scan_stream(file.fd, file_collect, block_size);
        EXPECT_EQ(from_file, want) << "scan_stream on a file";
      }
      for (const int threads : kThreads) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ScanOptions options;
        options.threads = threads;
        options.min_range_bytes = 1;
        options.block_size = block_size;
        std::vector<ScanRange> plan;
        EXPECT_EQ(ranged_records(file.fd, options, &plan), want) << "scan_range";
        const size_t want_ranges = text.empty() ? 1 : std::min<size_t>(threads, text.size());
        EXPECT_EQ(plan.size(), want_ranges);
      }
    }
  }
}

TEST(Scanners, AgreeOnHandPickedTexts) {
  // Boundaries that random texts hit only now and then.
  const std::string a = repeat('a', 256);
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"only carriage returns", "\r\r\r"},
      {"only Ctrl-Z", "\x1a"},
      {"line feed then Ctrl-Z", "\n\x1a"},
      {"carriage return line feed pairs", "1\r\n2\r\n\r\n3"},
      {"256 then line feed", a + "\n" + a + "\n"},
      {"256 without line feed", a},
      {"Ctrl-Z right after 256", a + "\x1a"
                                     "b\n"},
      {"carriage return at 256", a + "\rb\n"},
      {"NUL everywhere", std::string("\0\n\0\0\n\0", 6)},
      {"many lines then Ctrl-Z then many lines", repeat('\n', 70) + "12\n\x1a" + repeat('\n', 70)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Records want = reference_records(c.text);
    Records from_memory;
    Collect collect{&from_memory};
    scan_memory(c.text, collect);
    EXPECT_EQ(from_memory, want);
    TempFile file(c.text);
    for (const size_t block_size : {size_t{1}, size_t{2}, size_t{255}, size_t{256}, size_t{257}}) {
      for (const int threads : {1, 4, 64}) {
        ScanOptions options;
        options.threads = threads;
        options.min_range_bytes = 1;
        options.block_size = block_size;
        std::vector<ScanRange> plan;
        EXPECT_EQ(ranged_records(file.fd, options, &plan), want)
            << "block " << block_size << ", threads " << threads;
      }
    }
  }
}

TEST(ScanRange, AFileThatShrinksAfterThePlanGivesTheRecordsOfWhatIsLeft) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
  TempFile file(text);
  ScanOptions options;
  options.threads = 8;
  options.min_range_bytes = 1;
  options.block_size = 16;
  const std::vector<ScanRange> plan = plan_scan(file.fd, options);
  ASSERT_EQ(plan.size(), size_t{8});
  const size_t kept = text.size() / 3 + 1;  // inside the third range
  ASSERT_EQ(::ftruncate(file.fd, static_cast<off_t>(kept)), 0);
  Records merged;
  bool ended = false;
  for (const ScanRange& range : plan) {
    Collect collect{&merged};
    ended = scan_range(file.fd, range, collect, options.block_size);
    if (ended) break;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(merged, reference_records(std::string_view(text).substr(0, kept)));
}

TEST(PlanScan, SplitsRegularFilesIntoAdjoiningRangesAndLeavesPipesSerial) {
  TempFile file(repeat('x', 1000));
  const struct {
    const char* name;
    int threads;
    int64_t min_range_bytes;
    size_t want_ranges;
  } kCases[] = {
      {"one thread", 1, 1, 1},
      {"small file on one thread", 8, int64_t{8} << 20, 1},
      {"by threads", 7, 1, 7},
      {"by size", 16, 300, 3},
      {"more threads than bytes are useful", 60, 20, 50},
      {"no more than the thread cap", 5000, 1, kMaxScanThreads},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScanOptions options;
    options.threads = c.threads;
    options.min_range_bytes = c.min_range_bytes;
    const std::vector<ScanRange> plan = plan_scan(file.fd, options);
    ASSERT_EQ(plan.size(), c.want_ranges);
    EXPECT_EQ(plan.front().begin, 0);
    for (size_t i = 0; i + 1 < plan.size(); ++i) EXPECT_EQ(plan[i].limit, plan[i + 1].begin);
    EXPECT_EQ(plan.back().limit, INT64_MAX);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(plan_scan(fds[0], ScanOptions{}).empty());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RunParallel, RunsEveryTaskAndRethrowsAfterJoining) {
  std::vector<int> ran(9, 0);
  run_parallel(9, [&](int i) { ran[i] += 1; });
  EXPECT_EQ(ran, std::vector<int>(9, 1));

  std::vector<int> finished(5, 0);
  try {
    run_parallel(5, [&](int i) {
      if (i == 3) throw cannot_allocate();
      finished[i] = 1;
    });
    ADD_FAILURE() << "no exception";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message, "\ncannot allocate required memory -- aborting\n");
  }
  EXPECT_EQ(finished, (std::vector<int>{1, 1, 1, 0, 1}));
}

TEST(OpenTextFile, RefusesDirectoriesMissingFilesAndNulNames) {
  EXPECT_EQ(open_text_file("/tmp"), -1);
  EXPECT_EQ(open_text_file("/nonexistent/keldo/file"), -1);
  TempFile file("x");
  EXPECT_EQ(open_text_file(file.path + std::string(1, '\0') + "x"), -1);
  const int fd = open_text_file(file.path);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(ScanProgress, TheRangesOfAFileCountItsBytesOnceAndAStreamCountsAllItGives) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::to_string(i * 7919) + (i % 5 == 0 ? "\r\n" : "\n");
  TempFile file(text);
  for (const size_t block_size : {size_t{16}, size_t{8192}, size_t{1} << 16}) {
    SCOPED_TRACE(block_size);
    ScanOptions options;
    options.threads = 6;
    options.min_range_bytes = 1;
    options.block_size = block_size;
    std::atomic<int64_t> bytes_read{0};
    for (const ScanRange& range : plan_scan(file.fd, options)) {
      Records part;
      Collect collect{&part};
      scan_range(file.fd, range, collect, block_size, &bytes_read);
    }
    EXPECT_EQ(bytes_read.load(), static_cast<int64_t>(text.size()));

    PipeFeed feed(text);
    std::atomic<int64_t> streamed{0};
    Records records;
    Collect collect{&records};
    scan_stream(feed.read_fd, collect, block_size, &streamed);
    EXPECT_EQ(streamed.load(), static_cast<int64_t>(text.size()));
  }
}

TEST(ProgressText, ShowsBytesShareOfAKnownSizeAndRate) {
  constexpr int64_t kGiB = int64_t{1} << 30;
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

// A pseudo-terminal: the progress line is drawn on `terminal` and read back from `master`.
struct PseudoTerminal {
  PseudoTerminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  }
  bool available() const { return terminal >= 0; }
  ~PseudoTerminal() {
    if (terminal >= 0) ::close(terminal);
    if (master >= 0) ::close(master);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // What reaches the terminal, waiting up to `wait_ms` for the first bytes and then until
  // 50 ms pass without more, or at most a second.
  std::string drain(int wait_ms) {
    std::string text;
    pollfd ready{master, POLLIN, 0};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (::poll(&ready, 1, text.empty() ? wait_ms : 50) > 0) {
      if (!text.empty() && std::chrono::steady_clock::now() > give_up) break;
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  int master = -1;
  int terminal = -1;
};

TEST(ProgressLine, DrawsOnTheTerminalAfterTheDelayAndErasesItself) {
  PseudoTerminal pty;
  if (!pty.available()) GTEST_SKIP() << "no pseudo-terminal here";
  ProgressSettings settings;
  settings.fd = pty.terminal;
  settings.delay_ms = 0;
  settings.interval_ms = 10;
  std::string shown;
  {
    ProgressLine line(settings, 4096);
    ASSERT_NE(line.counter(), nullptr);
    line.counter()->fetch_add(1024);
    // Wait for a line that shows the bytes (the first may have been drawn before they were).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shown.find("keldo: 1.0 KiB of 4.0 KiB read (25%)") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up)
      shown += pty.drain(1000);
  }
  EXPECT_NE(shown.find("\rkeldo: 1.0 KiB of 4.0 KiB read (25%)"), std::string::npos) << shown;
  shown += pty.drain(1000);
  // The erasing: back to the start, blanks over the widest line drawn, back again.
  const size_t last = shown.rfind('\r', shown.size() - 2);
  ASSERT_NE(last, std::string::npos);
  const std::string erase = shown.substr(last);
  EXPECT_EQ(erase, "\r" + std::string(erase.size() - 2, ' ') + "\r") << shown;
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
    line.counter()->fetch_add(1 << 20);
  }
  EXPECT_EQ(pty.drain(200), "");
  ProgressLine none(ProgressSettings{}, 100);
  EXPECT_EQ(none.counter(), nullptr);
}

TEST(ProgressLine, StartsOnANewLineWhenTheCursorStandsAfterOtherText) {
  PseudoTerminal pty;
  if (!pty.available()) GTEST_SKIP() << "no pseudo-terminal here";
  ProgressSettings settings;
  settings.fd = pty.terminal;
  settings.delay_ms = 0;
  settings.interval_ms = 10;
  settings.starts_mid_line = true;
  std::string shown;
  {
    ProgressLine line(settings, -1);
    shown = pty.drain(20000);
  }
  shown += pty.drain(1000);
  // The terminal turns the line feed into a return and a line feed; it comes once, first.
  EXPECT_EQ(shown.rfind("\r\n\rkeldo: ", 0), size_t{0}) << shown;
  EXPECT_EQ(shown.find('\n', 2), std::string::npos) << shown;
}

}  // namespace
}  // namespace keldo
