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

// How a test source hands out its bytes: a byte at a time, or in pieces of 1 to 97 bytes whose
// lengths depend on where they start, so that every thread sees the same pieces.
enum class ShortReads { kOneByte, kRandom };

size_t piece_length(uint64_t key, size_t size) {
  key = (key + 1) * 0x9E3779B97F4A7C15u;
  return std::min<size_t>(size, 1 + (key >> 33) % 97);
}

ssize_t read_one_byte(int fd, char* buffer, size_t size) {
  return read_block(fd, buffer, std::min<size_t>(size, 1));
}
ssize_t read_one_byte_at(int fd, char* buffer, size_t size, int64_t offset) {
  return pread_block(fd, buffer, std::min<size_t>(size, 1), offset);
}
ssize_t read_piece(int fd, char* buffer, size_t size) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return read_block(fd, buffer, piece_length(static_cast<uint64_t>(at), size));
}
ssize_t read_piece_at(int fd, char* buffer, size_t size, int64_t offset) {
  return pread_block(fd, buffer, piece_length(static_cast<uint64_t>(offset), size), offset);
}

// A source on `file` that hands out short reads.
DataSource short_read_source(const ScratchFile& file, ShortReads reads) {
  DataSource source = file.source();
  source.read = reads == ShortReads::kOneByte ? read_one_byte : read_piece;
  source.read_at = reads == ShortReads::kOneByte ? read_one_byte_at : read_piece_at;
  return source;
}

// The records of `text` as whole lines: every line up to the first Ctrl-Z, its carriage
// returns dropped and without its line feed; a last line without one when it holds anything.
Records whole_line_records(std::string_view text) {
  text = text.substr(0, text.find(kCtrlZ));
  Records records;
  std::string line;
  for (const char c : text) {
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    records.push_back(line);
    line.clear();
  }
  if (!line.empty()) records.push_back(line);
  return records;
}

// Runs `text` through every scanner: scan_memory, scan_stream on a pipe and on a regular file,
// and the planned ranges of a regular file on several thread counts, merged by scan_plan, each
// in several block sizes. Each must give exactly the records of the reference reader, which
// must itself read a descriptor as it reads memory; with `whole_lines`, those of
// whole_line_records.
void scan_every_way(const std::string& text, bool whole_lines = false) {
  const Records want = whole_lines ? whole_line_records(text) : reference_records(text);
  // The scanners' own records, handed on as scan_plan hands them on.
  const auto scan_with = [&](Collect& collect, const auto& scan) {
    if (!whole_lines) return scan(collect);
    WithoutLineFeed<Collect> lines{collect};
    return scan(lines);
  };

  Records from_memory;
  Collect collect{&from_memory};
  scan_with(collect, [&](auto& visit) { scan_memory(text, visit, whole_lines); });
  EXPECT_EQ(from_memory, want) << "scan_memory";

  const ScratchFile file(text);
  if (!whole_lines) {
    const int fd = file.open_descriptor();
    TextSource source = descriptor_source(fd);
    RecordBuffer record;
    Records from_descriptor;
    while (next_record(&source, &record))
      from_descriptor.emplace_back(record.text, static_cast<size_t>(record.length));
    ::close(fd);
    EXPECT_EQ(from_descriptor, want) << "next_record on a descriptor";
  }

  static const size_t kBlockSizes[] = {1, 2, 7, 64, 255, 256, 257, 300, 4096, 65536};
  static const int kThreads[] = {1, 2, 3, 7, 16};
  for (const size_t block_size : kBlockSizes) {
    SCOPED_TRACE("block size " + std::to_string(block_size));
    // Blocks of a byte or two only on short texts: every read costs a system call.
    if (block_size < 4 && text.size() > 1500) continue;
    {
      PipeFeed feed(text);
      DataSource source = feed.source();
      Records from_pipe;
      Collect pipe_collect{&from_pipe};
      scan_with(pipe_collect, [&](auto& visit) {
        return scan_stream(&source, visit, block_size, nullptr, whole_lines);
      });
      EXPECT_EQ(from_pipe, want) << "scan_stream on a pipe";
    }
    {
      DataSource source = file.source();
      Records from_file;
      Collect file_collect{&from_file};
      scan_with(file_collect, [&](auto& visit) {
        return scan_stream(&source, visit, block_size, nullptr, whole_lines);
      });
      EXPECT_EQ(from_file, want) << "scan_stream on a file";
    }
    for (const int threads : kThreads) {
      ScanOptions options;
      options.threads = threads;
      options.min_range_bytes = 1;
      options.block_size = block_size;
      options.whole_lines = whole_lines;
      DataSource source = file.source();
      const std::vector<ScanRange> plan = plan_scan(source, options);
      EXPECT_EQ(plan.size(), text.empty() ? 1 : std::min<size_t>(threads, text.size()))
          << threads << " threads";
      RecordList merged;
      scan_plan(&source, plan, options, collect_into, &merged);
      EXPECT_EQ(merged.records, want) << "the ranges of " << threads << " threads";
    }
  }

  // Files that hand out their bytes in short reads, as those of /proc do, on block sizes whose
  // reads start on a page boundary too: a short read means "read on", never the end.
  for (const size_t block_size : {size_t{7}, size_t{300}, size_t{8192}, kDefaultBlockSize}) {
    for (const ShortReads reads : {ShortReads::kOneByte, ShortReads::kRandom}) {
      SCOPED_TRACE("short reads, block size " + std::to_string(block_size));
      if (reads == ShortReads::kOneByte && text.size() > 1500) continue;
      {
        DataSource source = short_read_source(file, reads);
        Records from_stream;
        Collect stream_collect{&from_stream};
        scan_with(stream_collect, [&](auto& visit) {
          return scan_stream(&source, visit, block_size, nullptr, whole_lines);
        });
        EXPECT_EQ(from_stream, want) << "scan_stream";
      }
      for (const int threads : {1, 3, 16}) {
        ScanOptions options;
        options.threads = threads;
        options.min_range_bytes = 1;
        options.block_size = block_size;
        options.whole_lines = whole_lines;
        DataSource source = short_read_source(file, reads);
        RecordList merged;
        scan_source(&source, options, collect_into, &merged);
        EXPECT_EQ(merged.records, want) << "the ranges of " << threads << " threads";
      }
    }
  }
}

TEST(Scanners, YieldExactlyTheRecordsOfTheReferenceReader) {
  std::mt19937 rng(20240917);
  for (int round = 0; round < 160; ++round) {
    const std::string text = random_text(&rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(text.size()) + " bytes");
    scan_every_way(text);
  }
}

TEST(Scanners, YieldWholeLinesOfAnyLengthWithoutTheirLineFeeds) {
  std::mt19937 rng(20270103);
  for (int round = 0; round < 120; ++round) {
    std::string text = random_text(&rng);
    // Lines of the width of real extracts, one of them over a stretch of fixed-length lines.
    if (round % 3 == 0)
      for (int i = 0; i < 40; ++i) text += std::string(900 + (round % 2) * (i % 2), 'W') + "\n";
    if (round % 5 == 0) text += std::string(5000, 'V') + "\r\n";
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(text.size()) + " bytes");
    scan_every_way(text, /*whole_lines=*/true);
  }
}

// `count` lines of `length` bytes each, line feed included, their characters cycling so that
// a record that starts in the wrong place is seen.
std::string lines_of(size_t count, size_t length) {
  std::string text;
  text.reserve(count * length);
  for (size_t i = 0; i < count; ++i) {
    for (size_t k = 0; k + 1 < length; ++k) text += static_cast<char>('0' + (i + k) % 43);
    text += '\n';
  }
  return text;
}

// Runs of lines of one length, as fixed-column data is, now and then broken: by a carriage
// return, a Ctrl-Z, a NUL or a tab, a line feed too many or too few, a line of another length,
// and a last line without a line feed. The runs are long enough to cross blocks of every size
// and the stretches that the scanners check for lines of one length.
std::string fixed_length_text(std::mt19937* rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  static const size_t kLengths[] = {1, 2, 3, 16, 55, 56, 64, 65, 200, 255, 256, 257, 258, 300};
  std::string text;
  const int runs = std::uniform_int_distribution<int>(1, 4)(*rng);
  for (int run = 0; run < runs; ++run) {
    const size_t length = kLengths[std::uniform_int_distribution<size_t>(0, 13)(*rng)];
    const size_t count = std::uniform_int_distribution<size_t>(1, 12000 / length + 2)(*rng);
    std::string lines = lines_of(count, length);
    const int faults = percent(*rng) < 60 ? std::uniform_int_distribution<int>(1, 3)(*rng) : 0;
    for (int i = 0; i < faults; ++i) {
      static const char kFaults[] = {'\r', '\r', kCtrlZ, '\0', '\t', '\n', 'x'};
      const char fault = kFaults[std::uniform_int_distribution<int>(0, 6)(*rng)];
      const size_t at = std::uniform_int_distribution<size_t>(0, lines.size() - 1)(*rng);
      if (fault == 'x') {
        lines.insert(at, "odd line\n");  // a line of another length
      } else if (fault == '\n' && lines[at] == '\n') {
        lines.erase(at, 1);  // two lines joined
      } else {
        lines[at] = fault;
      }
    }
    text += lines;
  }
  if (percent(*rng) < 30 && !text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(Scanners, AgreeOnRunsOfLinesOfOneLength) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 60; ++round) {
    const std::string text = fixed_length_text(&rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(text.size()) + " bytes");
    scan_every_way(text);
  }
}

TEST(Scanners, AgreeOnLinesOfOneLengthBrokenAtABlockBoundary) {
  // 5000 lines of 55 bytes span two blocks of the default size; the boundary falls inside line
  // 4766. Each case breaks the lines there, or just before or after it.
  const std::string lines = lines_of(5000, 55);
  const size_t boundary = kDefaultBlockSize;
  const auto with = [&](size_t at, std::string_view put, size_t replaced) {
    std::string text = lines;
    text.replace(at, replaced, put);
    return text;
  };
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"unbroken", lines},
      {"a carriage return line feed on every line",
       [&] {
         std::string text;
         for (size_t i = 0; i < lines.size(); i += 55) text += lines.substr(i, 54) + "\r\n";
         return text;
       }()},
      {"a carriage return at the boundary", with(boundary, "\r", 1)},
      {"a carriage return just before it", with(boundary - 1, "\r", 1)},
      {"a Ctrl-Z at the boundary", with(boundary, "\x1a", 1)},
      {"a Ctrl-Z a line before it", with(boundary - 55, "\x1a", 1)},
      {"a line feed too many at the boundary", with(boundary, "\n", 1)},
      {"a longer line across the boundary", with(boundary - 20, "0123456789", 0)},
      {"a line of 300 across the boundary", with(boundary - 100, std::string(245, 'L'), 0)},
      {"lines of 56 from the boundary on", lines.substr(0, boundary - boundary % 55) +
                                               lines_of(300, 56)},
      {"the last line without its line feed", lines.substr(0, lines.size() - 1)},
      {"lines of 256 then of 257", lines_of(600, 256) + lines_of(600, 257)},
      {"one line after lines of 55", lines.substr(0, boundary - boundary % 55 + 55) + "7\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    scan_every_way(c.text);
  }
}

TEST(FixedLengthRuns, EveryVersionOfTheCheckOfTheNextLinesTellsWhatThePlainCheckTells) {
  // The next lines broken by one byte anywhere: each version (the 256-bit one only where the
  // processor has it) must tell what lines_of_length tells, and visit the lines before them.
  for (const size_t length : {size_t{1}, size_t{2}, size_t{55}, size_t{64}, size_t{256}}) {
    const size_t count = kFixedStretch / length;
    const std::string first = lines_of(count, length);
    const std::string clean = lines_of(count, length);
    for (size_t at = 0; at < clean.size(); at += at < 200 || at + 200 > clean.size() ? 1 : 37) {
      for (const char fault : {'\r', kCtrlZ, '\0', '\t', '\n', 'x'}) {
        std::string next = clean;
        if (next[at] == fault) continue;
        next[at] = fault;
        SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(at) +
                     " made " + std::to_string(static_cast<int>(fault)));
        const bool want = lines_of_length(next.data(), length, count);
        // A NUL or a tab is a character of a record like any other.
        EXPECT_EQ(want, fault != '\r' && fault != kCtrlZ && fault != '\n' && clean[at] != '\n');
        const int record_length = static_cast<int>(length);
        Records visited;
        Collect collect{&visited};
        EXPECT_EQ(visit_run_checking_next(first.data(), record_length, count, next.data(), count,
                                          collect),
                  want);
#if defined(KELDO_AVX2_RUNS)
        if (have_avx2()) {
          EXPECT_EQ(visit_run_checking_next_avx2(first.data(), record_length, count, next.data(),
                                                 count, collect),
                    want);
        }
#endif
        const Records want_visited = reference_records(first);
        ASSERT_EQ(visited.size() % count, 0u);
        for (size_t i = 0; i < visited.size(); ++i) ASSERT_EQ(visited[i], want_visited[i % count]);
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
    scan_every_way(c.text);
  }
}

TEST(ScanRange, GivesTheLinesThatStartInItAndSaysWhetherTheDataEndedThere) {
  // Four ranges of 8 bytes each; the last one runs to the end of the file.
  const std::string line = "1234567\n";
  const struct {
    const char* name;
    std::string text;  // 32 bytes
    Records want[4];
    bool want_ended[4];
  } kCases[] = {
      {"a line in each range; the end of the file ends the last",
       line + line + line + line,
       {{line}, {line}, {line}, {line}},
       {false, false, false, true}},
      {"a line that crosses a boundary belongs to the range it starts in",
       "12345678901\n12345\n1234567890123\n",
       {{"12345678901\n"}, {"12345\n"}, {"1234567890123\n"}, {}},
       {false, false, false, true}},
      {"a Ctrl-Z past the boundary ends the range whose line holds it",
       line + "1234567890\x1a"
              "1\n1234567890\n",
       {{line}, {"1234567890"}, {"1234567890\n"}, {}},
       {false, true, false, true}},
      {"a Ctrl-Z at a range's first line ends that range",
       line + line + "\x1a" + line.substr(1) + line,
       {{line}, {line}, {}, {line}},
       {false, false, true, true}},
  };
  ScanOptions options;
  options.threads = 4;
  options.min_range_bytes = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.text.size(), size_t{32});
    const ScratchFile file(c.text);
    DataSource source = file.source();
    const std::vector<ScanRange> plan = plan_scan(source, options);
    ASSERT_EQ(plan.size(), size_t{4});
    for (const size_t block_size : {size_t{1}, size_t{5}, size_t{64}, kDefaultBlockSize}) {
      for (size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE("block size " + std::to_string(block_size) + ", range " + std::to_string(i));
        Records got;
        Collect collect{&got};
        EXPECT_EQ(scan_range(source, plan[i], collect, block_size), c.want_ended[i]);
        EXPECT_EQ(got, c.want[i]);
      }
    }
  }
}

TEST(ScanRange, CountsForTheProgressLineEachByteOfItsOwnPartOnce) {
  // Ranges that start past the first page, so that reads from a page boundary begin before
  // them; the bytes before a range and after its limit are another range's.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::to_string(i * 7919) + (i % 5 == 0 ? "\r\n" : "\n");
  const ScratchFile file(text);
  const DataSource source = file.source();
  ScanOptions options;
  options.threads = 6;
  options.min_range_bytes = 1;
  const std::vector<ScanRange> plan = plan_scan(source, options);
  ASSERT_EQ(plan.size(), size_t{6});
  for (const size_t block_size : {size_t{16}, size_t{8192}, size_t{1} << 16}) {
    for (const ScanRange& range : plan) {
      SCOPED_TRACE("block size " + std::to_string(block_size) + ", range from " +
                   std::to_string(range.begin));
      std::atomic<int64_t> bytes_read{0};
      Records records;
      Collect collect{&records};
      scan_range(source, range, collect, block_size, &bytes_read);
      EXPECT_EQ(bytes_read.load(), std::min<int64_t>(range.limit, source.size) - range.begin);
    }
  }
}

}  // namespace
}  // namespace keldo
