#include "inflate_stretches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decompress.h"
#include "fatal.h"
#include "gzip_data.h"
#include "source.h"
#include "test_support.h"

namespace keldo {
namespace {

constexpr const char* kName = "survey.dat";



struct Decoded {
  std::string text;  // handed out, up to the fault if any
  std::optional<FatalError> fault;
  int64_t compressed_bytes = 0;  // as the progress line counts them
};

// `bytes` read back from a regular file on `threads` threads in stretches of `stretch_bytes`.
Decoded decode(const std::string& bytes, int threads, int64_t stretch_bytes) {
  ScratchFile file(bytes);
  DataSource source(file.open_descriptor(), kName);
  std::atomic<int64_t> progress{0};
  source.progress = &progress;
  detect_compression(&source);
  decode_on_threads(&source, threads, stretch_bytes);
  Decoded decoded;
  std::vector<char> buffer(100000);
  try {
    for (size_t i = 0;; ++i) {
      const ssize_t n = read_stream(&source, buffer.data(), i % 2 == 0 ? 100000 : 777);
      if (n <= 0) break;
      decoded.text.append(buffer.data(), static_cast<size_t>(n));
    }
  } catch (const FatalError& error) {
    decoded.fault = error;
  }
  decoded.compressed_bytes = progress.load();
  source.progress = nullptr;
  close_source(&source);
  return decoded;
}

// The first member of `bytes` decoded by InflateStretches alone: its text, and whether the
// decode in stretches went to the member's end and checked it (it never stops short on data
// a compressor wrote).
std::pair<std::string, bool> in_stretches(const std::string& bytes, int threads,
                                          int64_t stretch_bytes) {
  ScratchFile file(bytes);
  CompressedInput input;
  input.name = kName;
  input.fd = file.open_descriptor();
  input.regular_file = true;
  input.end = static_cast<int64_t>(bytes.size());
  std::atomic<int64_t> counter{0};
  std::string text;
  bool whole = false;
  {
    InflateStretches stretches(input, input.end, gzip_header_size(input, input.end), threads,
                               stretch_bytes, &counter);
    std::vector<char> buffer(65536);
    for (;;) {
      const size_t n = stretches.read(buffer.data(), buffer.size());
      if (n == 0) break;
      text.append(buffer.data(), n);
    }
    whole = stretches.whole();
  }
  ::close(input.fd);
  return {text, whole};
}

// Decompressor decodes in stretches from kLeastStretchThreads on; InflateStretches on any.
const int kThreadCounts[] = {1, 2, 3, 4, 8};
// Stretches smaller than a block and larger than several.
const int64_t kStretchSizes[] = {3000, 150000};

TEST(InflateStretches, GivesTheTextOfOneThreadOnEveryThreadCountAndStretchSize) {
  const std::string text = repeating_records(size_t{3} << 20, 1);
  const std::string more = repeating_records(200000, 2);
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } kCases[] = {
      {"level 1", gzip_member(text, 1), text},
      {"level 6", gzip_member(text, 6), text},
      {"level 9", gzip_member(text, 9), text},
      {"chunks ended by sync flushes", gzip_member(text, 6, 128 << 10), text},
      {"two members", gzip_member(text, 6) + gzip_member(more, 6), text + more},
      {"stored blocks only", gzip_member(more, 0), more},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const int threads : kThreadCounts) {
      for (const int64_t stretch : kStretchSizes) {
        SCOPED_TRACE(std::to_string(threads) + " threads, stretches of " +
                     std::to_string(stretch));
        const Decoded got = decode(c.bytes, threads, stretch);
        ASSERT_FALSE(got.fault) << got.fault->line;
        ASSERT_EQ(got.text.size(), c.text.size());
        EXPECT_TRUE(got.text == c.text);
        EXPECT_EQ(got.compressed_bytes, static_cast<int64_t>(c.bytes.size()));
        const auto [first_text, whole] = in_stretches(c.bytes, threads, stretch);
        EXPECT_TRUE(whole) << "the decode in stretches stopped short";
        EXPECT_TRUE(c.text.starts_with(first_text));
      }
    }
  }
}

std::string flipped(std::string bytes, size_t at, unsigned char mask = 0xff) {
  bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ mask);
  return bytes;
}

// Damage in the first, a middle or the last stretch, the data cut short, a CRC or a length that
// does not match, bytes after the member: on every thread count, the message, the status and
// the text before the fault of a decode on one thread.
TEST(InflateStretches, DamageAnywhereIsMetAsOnOneThread) {
  const std::string text = repeating_records(size_t{2} << 20, 3);
  const std::string good = gzip_member(text, 6);
  const size_t n = good.size();
  constexpr int64_t kStretch = 100000;
  struct Damaged {
    std::string name, bytes;
  };
  std::vector<Damaged> damaged;
  for (const size_t at : {size_t{2000}, size_t{kStretch} + 500, n / 2, n - 3000}) {
    damaged.push_back({"a changed byte at " + std::to_string(at), flipped(good, at)});
    damaged.push_back({"one bit changed at " + std::to_string(at), flipped(good, at, 0x10)});
    damaged.push_back({"cut at " + std::to_string(at), good.substr(0, at)});
  }
  damaged.push_back({"a wrong CRC", flipped(good, n - 8)});
  damaged.push_back({"a wrong length", flipped(good, n - 2)});
  damaged.push_back({"cut inside the trailer", good.substr(0, n - 3)});
  damaged.push_back({"trailed", good + "garbage"});
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    const Decoded one = decode(bytes, 1, 0);
    ASSERT_TRUE(one.fault);
    for (const int threads : {4, 5, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const Decoded got = decode(bytes, threads, kStretch);
      ASSERT_TRUE(got.fault);
      EXPECT_EQ(got.fault->line, one.fault->line);
      EXPECT_EQ(got.fault->message, one.fault->message);
      EXPECT_EQ(got.text.size(), one.text.size());
      EXPECT_TRUE(got.text == one.text);
    }
  }
}

TEST(InflateStretches, StopsDecodingWhenDroppedPartWay) {
  const std::string text = repeating_records(size_t{3} << 20, 4);
  const std::string bytes = gzip_member(text, 6);
  for (const size_t read : {size_t{0}, size_t{1}, size_t{1} << 20}) {
    ScratchFile file(bytes);
    DataSource source(file.open_descriptor(), kName);
    detect_compression(&source);
    decode_on_threads(&source, 4, 20000);
    std::string got(read, '\0');
    for (size_t done = 0; done < read;) {
      const ssize_t n = read_stream(&source, got.data() + done, read - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    EXPECT_TRUE(text.starts_with(got));
    close_source(&source);
  }
}

// The deflate data begins after the header's name; a header with a reserved flag is left to
// the decode on one thread, which refuses it.
TEST(InflateStretches, GzipHeaderSizeReadsTheOptionalFields) {
  const std::string member = gzip_member("some text\n", 6);
  ScratchFile file(member);
  CompressedInput input;
  input.name = kName;
  input.fd = file.open_descriptor();
  input.regular_file = true;
  input.end = static_cast<int64_t>(member.size());
  EXPECT_EQ(gzip_header_size(input, input.end), 10 + 11);  // "survey.dat" and its NUL
  ::close(input.fd);
  // An extra field, a name, a comment and the header's CRC.
  const std::string text = repeating_records(size_t{1} << 20, 5);
  const std::string full = gzip_member(text, 6, 0, true);
  ScratchFile with_fields(full);
  input.fd = with_fields.open_descriptor();
  input.end = static_cast<int64_t>(full.size());
  EXPECT_EQ(gzip_header_size(input, input.end), 10 + 2 + 7 + 11 + 10 + 2);
  ::close(input.fd);
  const auto [got, whole] = in_stretches(full, 4, 50000);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(got == text);
  std::string reserved = member;
  reserved[3] = static_cast<char>(reserved[3] | 0x20);
  ScratchFile other(reserved);
  input.fd = other.open_descriptor();
  EXPECT_EQ(gzip_header_size(input, input.end), -1);
  ::close(input.fd);
}

}  // namespace
}  // namespace keldo
