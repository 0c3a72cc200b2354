#include "scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "block_scan.h"
#include "fatal.h"
#include "records.h"
#include "source.h"
#include "test_support.h"

namespace keldo {
namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(ScanPlan, AFileCutShortAfterItWasOpenedIsFatalOnEveryThreadCount) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const ScratchFile file(text);
    ScanOptions options;
    options.threads = threads;
    options.min_range_bytes = 1;
    options.block_size = 16;
    DataSource source(file.open_descriptor(), "cut.dat");
    const std::vector<ScanRange> plan = plan_scan(source, options);
    ASSERT_EQ(plan.size(), static_cast<size_t>(threads));
    const size_t kept = text.size() / 3 + 1;  // inside the third range
    ASSERT_EQ(::truncate(file.path().c_str(), static_cast<off_t>(kept)), 0);
    RecordList merged;
    ExpectFatal([&] { scan_plan(&source, plan, options, collect_into, &merged); },
                "\nCUT.DAT CHANGED WHILE IT WAS READ -- KELDO ABORTING\n",
                "cut.dat: file changed while it was read");
  }
}

// Reads of a test file that fail: with EIO from g_eio_at on, with ENOSPC from g_enospc_at on
// (-1: never), the one met first by offset.
std::atomic<int64_t> g_eio_at{-1}, g_enospc_at{-1};
ssize_t failing_read_at(int fd, char* buffer, size_t size, int64_t offset) {
  const int64_t end = offset + static_cast<int64_t>(size);
  for (const auto& [at, error] : {std::pair{g_eio_at.load(), EIO}, {g_enospc_at.load(), ENOSPC}}) {
    if (at < 0 || end <= at) continue;
    if (offset >= at) {
      errno = error;
      return -1;
    }
    size = static_cast<size_t>(at - offset);
  }
  return pread_block(fd, buffer, size, offset);
}
ssize_t failing_read(int fd, char* buffer, size_t size) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  const ssize_t n = failing_read_at(fd, buffer, size, at);
  if (n > 0) ::lseek(fd, n, SEEK_CUR);
  return n;
}

// Whichever thread meets its fault first, the fault reported is the first in file order; a
// fault in a range after the one in which the data ended at a Ctrl-Z is not met at all, as a
// scan on one thread never reads that far.
TEST(ScanPlan, ReportsTheFirstReadErrorInFileOrderUpToTheEndOfTheData) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += std::to_string(i * 31 % 1000) + "\n";
  const ScratchFile file(text);
  const int64_t size = static_cast<int64_t>(text.size());
  ScanOptions options;
  options.min_range_bytes = 1;
  options.block_size = 64;
  for (const auto& [threads, per_thread] : {std::pair{1, 1}, {2, 1}, {8, 1}, {2, 8}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(per_thread) +
                 " ranges each");
    options.threads = threads;
    options.ranges_per_thread = per_thread;
    // The later fault (ENOSPC, in the last ranges) is met first by its thread: it reads less.
    g_eio_at = size / 2 + 5;
    g_enospc_at = size * 7 / 8;
    for (int run = 0; run < 20; ++run) {
      DataSource source(file.open_descriptor(), "faulty.dat");
      source.read_at = failing_read_at;
      RecordList merged;
      ExpectFatal([&] { scan_source(&source, options, collect_into, &merged); },
                  "\nCANNOT READ FAULTY.DAT -- KELDO ABORTING\n",
                  std::string("faulty.dat: read error: ") + std::strerror(EIO));
    }
    g_eio_at = -1;
    g_enospc_at = -1;
  }
  std::string stopped = text;
  stopped[text.size() / 10] = kCtrlZ;
  const ScratchFile stopped_file(stopped);
  const Records want = reference_records(stopped);
  g_eio_at = size / 2;
  for (const auto& [threads, per_thread] : {std::pair{1, 1}, {2, 1}, {8, 1}, {2, 8}}) {
    SCOPED_TRACE("a Ctrl-Z first, " + std::to_string(threads) + " threads, " +
                 std::to_string(per_thread) + " ranges each");
    options.threads = threads;
    options.ranges_per_thread = per_thread;
    DataSource source(stopped_file.open_descriptor(), "faulty.dat");
    source.read_at = failing_read_at;
    RecordList merged;
    EXPECT_TRUE(scan_source(&source, options, collect_into, &merged));
    EXPECT_EQ(merged.records, want);
  }
  g_eio_at = -1;
}

// Every low-level read of data throws a failed read, and says whose it was: a stream, a regular
// file at an offset, the reference reader, telling the compression.
TEST(DataRead, AFailedReadThrowsOnEveryPathAndAShortFileIsACut) {
  const ScratchFile file("12\n34\n56\n");
  char buffer[64];
  g_eio_at = 3;
  {
    DataSource source(file.open_descriptor(), "data.txt");
    source.read = failing_read;
    detect_compression(&source);
    EXPECT_EQ(read_stream(&source, buffer, sizeof buffer), 3);
    ExpectFatal([&] { read_stream(&source, buffer, sizeof buffer); },
                "\nCANNOT READ DATA.TXT -- KELDO ABORTING\n",
                std::string("data.txt: read error: ") + std::strerror(EIO));
  }
  {
    DataSource source(file.open_descriptor(), "data.txt");
    source.read_at = failing_read_at;
    EXPECT_EQ(read_source_at(source, buffer, sizeof buffer, 1), 2);
    EXPECT_THROW(read_source_at(source, buffer, sizeof buffer, 3), FatalError);
  }
  {
    // The reference reader, on a descriptor open for writing only.
    const int fd = ::open(file.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TextSource text = descriptor_source(fd);
    RecordBuffer record;
    ExpectFatal([&] { next_record(&text, &record); }, "\nCANNOT READ -- KELDO ABORTING\n",
                std::string("read error: ") + std::strerror(EBADF));
    ::close(fd);
  }
  g_eio_at = 0;
  {
    DataSource source(file.open_descriptor(), "data.txt");
    source.read_at = failing_read_at;
    EXPECT_THROW(detect_compression(&source), FatalError);
  }
  g_eio_at = -1;
  {
    DataSource source(file.open_descriptor());
    ASSERT_EQ(::truncate(file.path().c_str(), 4), 0);
    EXPECT_EQ(read_source_at(source, buffer, sizeof buffer, 0), 4);
    ExpectFatal([&] { read_source_at(source, buffer, sizeof buffer, 4); },
                "\nDATA FILE CHANGED WHILE IT WAS READ -- KELDO ABORTING\n",
                "file changed while it was read");
    // Past the size it had, a regular file may end.
    EXPECT_EQ(read_source_at(source, buffer, sizeof buffer, source.size), 0);
  }
}

TEST(PlanScan, SplitsRegularFilesIntoAdjoiningRangesAndLeavesPipesSerial) {
  const ScratchFile file(repeat('x', 1000));
  const DataSource source = file.source();
  const struct {
    const char* name;
    int threads;
    int64_t min_range_bytes;
    size_t want_ranges;
    int ranges_per_thread = 1;
  } kCases[] = {
      {"one thread", 1, 1, 1},
      {"small file on one thread", 8, int64_t{8} << 20, 1},
      {"by threads", 7, 1, 7},
      {"by size", 16, 300, 3},
      {"more threads than bytes are useful", 60, 20, 50},
      {"no more than the thread cap", 5000, 1, kMaxScanThreads},
      {"ranges for each thread", 3, 1, 12, 4},
      {"ranges for each thread, by size", 3, 100, 10, 4},
      {"ranges for one thread", 1, 1, 4, 4},
      {"ranges for each of the thread cap", 5000, 1, 4 * kMaxScanThreads, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScanOptions options;
    options.threads = c.threads;
    options.min_range_bytes = c.min_range_bytes;
    options.ranges_per_thread = c.ranges_per_thread;
    const std::vector<ScanRange> plan = plan_scan(source, options);
    ASSERT_EQ(plan.size(), c.want_ranges);
    EXPECT_EQ(plan.front().begin, 0);
    for (size_t i = 0; i + 1 < plan.size(); ++i) EXPECT_EQ(plan[i].limit, plan[i + 1].begin);
    EXPECT_EQ(plan.back().limit, INT64_MAX);
  }
  PipeFeed feed("x\n");
  EXPECT_TRUE(plan_scan(feed.source(), ScanOptions{}).empty());
}

// Parts of a file cut at any byte (not only at line ends), scanned one after the other on any
// thread count: together they give the file's records once each, in order, up to the part
// whose data ended at a Ctrl-Z; that part, and only that one, says so.
TEST(ScanPart, PartsThatTileAFileGiveEachRecordOnceUpToTheCtrlZ) {
  std::mt19937 random(15);
  const auto random_text = [&](bool ctrl_z) {
    std::string text;
    const int lines = 1 + static_cast<int>(random() % 400);
    for (int i = 0; i < lines; ++i) {
      const int length = random() % 20 == 0 ? 250 + static_cast<int>(random() % 20)
                                             : static_cast<int>(random() % 30);
      for (int k = 0; k < length; ++k) text += static_cast<char>('0' + random() % 10);
      if (random() % 9 == 0) text += '\r';
      if (i + 1 < lines || random() % 2 == 0) text += '\n';
    }
    if (ctrl_z) text.insert(random() % (text.size() + 1), 1, kCtrlZ);
    return text;
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string text = random_text(round % 3 == 0);
    const Records want = reference_records(text);
    const ScratchFile file(text);
    std::vector<int64_t> cuts = {0};
    const int pieces = 1 + static_cast<int>(random() % 16);
    for (int i = 1; i < pieces; ++i) cuts.push_back(random() % (text.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    for (const auto& [threads, per_thread] : {std::pair{1, 1}, {3, 1}, {7, 1}, {3, 4}}) {
      for (const size_t block_size : {size_t{7}, size_t{64}, kDefaultBlockSize}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(per_thread) +
                     " ranges each, block size " + std::to_string(block_size));
        Records got;
        bool ended = false;
        for (size_t i = 0; i < cuts.size(); ++i) {
          ScanOptions options;
          options.threads = threads;
          options.ranges_per_thread = per_thread;
          options.min_range_bytes = 1;
          options.block_size = block_size;
          options.part.begin = cuts[i];
          // The last part is given as running to the end, or up to the file's size exactly.
          options.part.limit = i + 1 < cuts.size()       ? cuts[i + 1]
                               : round % 2 == 0 ? INT64_MAX
                                                : static_cast<int64_t>(text.size());
          DataSource source = file.source();
          RecordList part;
          const bool at_ctrl_z = scan_source(&source, options, collect_into, &part);
          if (!ended) got.insert(got.end(), part.records.begin(), part.records.end());
          if (at_ctrl_z) {
            EXPECT_FALSE(ended) << "a second part ended at a Ctrl-Z";
          }
          ended = ended || at_ctrl_z;
        }
        EXPECT_EQ(got, want);
        const bool has_ctrl_z = text.find(kCtrlZ) != std::string::npos;
        EXPECT_EQ(ended, has_ctrl_z);
      }
    }
  }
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
  const ScratchFile file("x");
  EXPECT_EQ(open_text_file(file.path() + std::string(1, '\0') + "x"), -1);
  const int fd = open_text_file(file.path());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(DataSource, KnowsARegularFileBySizeAStreamByNoneAndClosesWhatItHolds) {
  const ScratchFile file("12345");
  int first_fd = -1, second_fd = -1;
  {
    DataSource source = file.source();
    first_fd = source.fd;
    EXPECT_TRUE(is_regular_file(source));
    EXPECT_EQ(source.size, 5);
    DataSource moved = std::move(source);
    EXPECT_FALSE(is_open(source));
    EXPECT_EQ(moved.fd, first_fd);
    EXPECT_EQ(moved.size, 5);

    DataSource replaced = file.source();
    second_fd = replaced.fd;
    replaced = std::move(moved);
    EXPECT_EQ(::fcntl(second_fd, F_GETFD), -1) << "the replaced descriptor was left open";
    EXPECT_EQ(replaced.fd, first_fd);
  }
  EXPECT_EQ(::fcntl(first_fd, F_GETFD), -1) << "the descriptor was left open";

  PipeFeed feed("12345");
  const DataSource stream = feed.source();
  EXPECT_TRUE(is_open(stream));
  EXPECT_FALSE(is_regular_file(stream));
  EXPECT_EQ(stream.size, -1);
}

// The byte counts that the progress lines in `shown` give ("keldo: 918 B ..." gives 918), -1
// for a count in larger units.
std::vector<long> shown_byte_counts(const std::string& shown) {
  std::vector<long> counts;
  const std::string start = "keldo: ";
  for (size_t at = shown.find(start); at != std::string::npos; at = shown.find(start, at + 1)) {
    char* end = nullptr;
    const long count = std::strtol(shown.c_str() + at + start.size(), &end, 10);
    counts.push_back(std::strncmp(end, " B ", 3) == 0 ? count : -1);
  }
  return counts;
}

TEST(ScanSource, FeedsTheProgressLineEveryByteOnceOnEveryPath) {
  PseudoTerminal pty;
  if (!pty.available()) GTEST_SKIP() << "no pseudo-terminal here";
  // Under 1 KiB, so that the line shows exact byte counts.
  std::string text;
  for (int i = 0; i < 120; ++i) text += std::to_string(i * 7919) + (i % 5 == 0 ? "\r\n" : "\n");
  text += "end\n";
  ASSERT_LT(text.size(), size_t{1024});
  const ScratchFile file(text);
  const std::string size = std::to_string(text.size()) + " B";
  for (const size_t block_size : {size_t{16}, size_t{8192}, size_t{1} << 16}) {
    for (const bool from_pipe : {false, true}) {
      SCOPED_TRACE(std::string(from_pipe ? "pipe" : "file") + ", block size " +
                   std::to_string(block_size));
      ScanOptions options;
      options.threads = 6;
      options.min_range_bytes = 1;
      options.block_size = block_size;
      options.progress.fd = pty.terminal;
      options.progress.delay_ms = 0;
      options.progress.interval_ms = 5;
      // The line once every byte has been counted.
      const std::string full =
          "keldo: " + size + (from_pipe ? " read," : " of " + size + " read (100%)");
      std::string shown;
      // The visitor of the last record waits for that line: its own range has been read by
      // then, and the others go on reading on their threads.
      const auto make_visitor = [&](RecordList* list) {
        return [&shown, &pty, &full, list](const char* record, int length) {
          list->records.emplace_back(record, static_cast<size_t>(length));
          if (list->records.back() == "end\n") pty.read_until(&shown, full, 10000);
        };
      };
      RecordList merged;
      if (from_pipe) {
        PipeFeed feed(text);
        DataSource source = feed.source();
        scan_source(&source, options, make_visitor, &merged);
      } else {
        DataSource source = file.source();
        scan_source(&source, options, make_visitor, &merged);
      }
      shown += pty.drain(200);  // the last lines and the erasing
      EXPECT_NE(shown.find(full), std::string::npos) << shown;
      for (const long count : shown_byte_counts(shown))
        EXPECT_TRUE(count >= 0 && count <= static_cast<long>(text.size())) << shown;
      EXPECT_EQ(merged.records, reference_records(text));
    }
  }
}

}  // namespace
}  // namespace keldo
