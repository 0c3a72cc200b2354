#include "compressed_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "compressed_data.h"
#include "decompress.h"
#include "fatal.h"
#include "gzip_data.h"
#include "scan.h"
#include "source.h"
#include "test_support.h"

namespace keldo {
namespace {

// Lines of 20 to 60 characters, one in eight of 200 to 1100 (cut into several records), some
// ending in a carriage return, one of `long_line` characters near the middle, and the last
// without its line feed.
std::string mixed_text(size_t size, uint32_t seed, size_t long_line = 0) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    const size_t length = random() % 8 == 0 ? 200 + random() % 900 : 20 + random() % 40;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('0' + random() % 10);
    text += random() % 10 == 0 ? "\r\n" : "\n";
    if (long_line > 0 && text.size() > size / 2) {
      text.append(long_line, '7');
      text += '\n';
      long_line = 0;
    }
  }
  text.resize(size - 1);
  return text;
}

// One gzip member of `text` as zlib writes it at level 6, in blocks of about 16K symbols.

// Several zstd frames of `size` bytes of text each.
std::string zstd_frames(const std::string& text, size_t size) {
  std::string bytes;
  for (size_t at = 0; at < text.size(); at += size) bytes += zstd(text.substr(at, size));
  return bytes;
}

struct Scanned {
  Records records;  // sorted: the order pieces are counted in is not kept
  bool at_ctrl_z = false;
  std::string fault;  // the message of the FatalError met, if any
  bool holds_records = false;
};

Scanned scan_file(const std::string& bytes, int threads, int64_t piece_bytes, bool whole_lines) {
  const ScratchFile file(bytes);
  DataSource source(file.open_descriptor(), "survey.dat");
  detect_compression(&source);
  decode_on_threads(&source, threads, piece_bytes);
  ScanOptions options;
  options.threads = threads;
  options.whole_lines = whole_lines;
  RecordList list;
  Scanned scanned;
  try {
    scanned.at_ctrl_z = scan_source(&source, options, collect_into, &list);
  } catch (const FatalError& error) {
    scanned.fault = error.message + "|" + error.line;
    return scanned;
  }
  scanned.records = std::move(list.records);
  // A whole line is handed on whole where a block holds it, else its first kLineCapacity
  // characters: the fields read the same either way.
  for (std::string& record : scanned.records)
    if (record.size() > static_cast<size_t>(kLineCapacity)) record.resize(kLineCapacity);
  std::sort(scanned.records.begin(), scanned.records.end());
  scanned.holds_records = source.has_records;
  return scanned;
}

void expect_same(const Scanned& got, const Scanned& want) {
  EXPECT_EQ(got.fault, want.fault);
  EXPECT_EQ(got.at_ctrl_z, want.at_ctrl_z);
  EXPECT_EQ(got.holds_records, want.holds_records);
  EXPECT_EQ(got.records.size(), want.records.size());
  EXPECT_TRUE(got.records == want.records);
}

struct Case {
  const char* name;
  std::string text;
  std::string bytes;
};

std::vector<Case> cases() {
  const std::string text = mixed_text(size_t{3} << 20, 11, 150000);
  std::string with_ctrl_z = mixed_text(size_t{2} << 20, 12);
  with_ctrl_z.insert(with_ctrl_z.size() / 2 + 7, "\x1a");
  const std::string lone = "0123\n";
  const std::string long_line =
      mixed_text(size_t{1} << 20, 13) + "\n" + std::string(size_t{3} << 20, '7') + "\n" +
      mixed_text(size_t{1} << 20, 14);
  return {
      {"BGZF members", text, bgzf(text)},
      {"zstd frames that end inside lines", text, zstd_frames(text, 70001)},
      {"zstd frames larger than a thread's share", text, zstd_frames(text, size_t{1} << 20)},
      {"one gzip member, decoded in stretches", text, gzip_member(text, 6)},
      {"one gzip member, then another", text + lone, gzip_member(text, 6) + gzip(lone)},
      {"bzip2 blocks", text.substr(0, size_t{1} << 20), bzip2(text.substr(0, size_t{1} << 20))},
      {"a line longer than a frame's text", long_line, zstd_frames(long_line, 1536 << 10)},
      {"a Ctrl-Z in a middle frame", with_ctrl_z, zstd_frames(with_ctrl_z, 100000)},
      {"a Ctrl-Z in a middle stretch", with_ctrl_z, gzip_member(with_ctrl_z, 6)},
  };
}

// Whatever the threads and pieces, the records counted are those of a scan on one thread, and
// those of the reference reader.
TEST(CompressedScan, CountsTheRecordsOfOneThreadWhateverThePieces) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const bool whole_lines : {false, true}) {
      const Scanned want = scan_file(c.bytes, 1, 0, whole_lines);
      ASSERT_EQ(want.fault, "");
      if (!whole_lines) {
        Records reference = reference_records(c.text);
        std::sort(reference.begin(), reference.end());
        EXPECT_TRUE(want.records == reference);
      }
      for (const int threads : {2, 8})
        for (const int64_t piece_bytes : {int64_t{0}, int64_t{3000}, int64_t{40000}}) {
          SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " +
                       std::to_string(piece_bytes) + (whole_lines ? ", whole lines" : ""));
          expect_same(scan_file(c.bytes, threads, piece_bytes, whole_lines), want);
        }
    }
  }
}

// Damage in the first, a middle or the last piece gives the fault of one thread, never records.
TEST(CompressedScan, DamageInAnyPieceIsTheFaultOfOneThread) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const double where : {0.02, 0.5, 0.97}) {
      const std::string damaged =
          flipped(c.bytes, static_cast<size_t>(static_cast<double>(c.bytes.size()) * where), 0x10);
      const Scanned want = scan_file(damaged, 1, 0, false);
      for (const int threads : {2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, damage at " + std::to_string(where));
        const Scanned got = scan_file(damaged, threads, 40000, false);
        expect_same(got, want);
        if (!want.fault.empty()) {
          EXPECT_TRUE(got.records.empty());
        }
      }
    }
    SCOPED_TRACE("cut short");
    const std::string short_file = cut(c.bytes, 5);
    expect_same(scan_file(short_file, 8, 40000, false), scan_file(short_file, 1, 0, false));
  }
}

// The text a sink is handed, piece by piece, each piece on one thread.
struct PieceText final : TextSink {
  std::mutex lock;
  std::map<int64_t, std::string> pieces;
  std::map<int64_t, int> workers;
  std::vector<int64_t> done;
  bool mixed = false;  // a piece handed over by two threads
  bool text(int worker, int64_t piece, const char* data, size_t size) override {
    std::lock_guard hold(lock);
    mixed |= workers.emplace(piece, worker).first->second != worker;
    pieces[piece].append(data, size);
    return true;
  }
  bool piece_done(int worker, int64_t piece) override {
    std::lock_guard hold(lock);
    mixed |= workers.emplace(piece, worker).first->second != worker;
    done.push_back(piece);
    return true;
  }
};

SinkDecode decode_into(const std::string& bytes, int threads, PieceText* sink) {
  const ScratchFile file(bytes);
  DataSource source(file.open_descriptor(), "survey.dat");
  detect_compression(&source);
  decode_on_threads(&source, threads, 40000);
  const SinkDecode decoded = source.decompressor->decode_to(sink, nullptr);
  // Once the text has gone to the sink, a read finds its end.
  char byte;
  if (decoded != SinkDecode::kNotParallel) {
    EXPECT_EQ(source.decompressor->read(&byte, 1), 0u);
  }
  return decoded;
}

// Files decoded side by side hand every piece's text to the sink whole, in order within the
// piece, from one thread; damaged ones stop, and others are left to be read.
TEST(CompressedScan, DecodesToTheSinkPieceByPiece) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    PieceText sink;
    ASSERT_EQ(decode_into(c.bytes, 8, &sink), SinkDecode::kDone);
    std::string text;
    for (const auto& [piece, piece_text] : sink.pieces) text += piece_text;
    EXPECT_TRUE(text == c.text);
    EXPECT_FALSE(sink.mixed);
    EXPECT_GT(sink.done.size(), 2u);
    PieceText damaged;
    EXPECT_EQ(decode_into(flipped(c.bytes, c.bytes.size() / 2, 0x10), 8, &damaged),
              SinkDecode::kStopped);
  }
  PieceText sink;
  EXPECT_EQ(decode_into(zstd(mixed_text(size_t{1} << 20, 3)), 8, &sink),
            SinkDecode::kNotParallel);
  EXPECT_EQ(decode_into(bgzf(mixed_text(size_t{1} << 20, 3)), 1, &sink),
            SinkDecode::kNotParallel);
}

}  // namespace
}  // namespace keldo
