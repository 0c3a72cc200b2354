#include "gzip_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "decompress.h"
#include "gzip_data.h"
#include "inflate_decode.h"
#include "inflate_indexed.h"
#include "inflate_stretches.h"
#include "test_support.h"

namespace keldo {
namespace {



// Each piece's text, as the threads hand it over; whether it came in order and whole.
class CollectingSink final : public TextSink {
 public:
  explicit CollectingSink(int stop_after = -1) : stop_after_(stop_after) {}
  bool text(int, int64_t piece, const char* data, size_t size) override {
    std::lock_guard lock(mutex_);
    if (done_.count(piece) != 0) misordered_ = true;
    pieces_[piece].append(data, size);
    return stop_after_ < 0 || piece < stop_after_;
  }
  bool piece_done(int, int64_t piece) override {
    std::lock_guard lock(mutex_);
    done_.insert(piece);
    return true;
  }
  std::string joined() const {
    std::string all;
    for (const auto& [piece, text] : pieces_) all += text;
    return all;
  }
  size_t pieces() const { return pieces_.size(); }
  bool misordered() const { return misordered_; }

 private:
  int stop_after_;
  std::mutex mutex_;
  std::map<int64_t, std::string> pieces_;
  std::set<int64_t> done_;
  bool misordered_ = false;
};

// A compressed regular file open for the decoders.
struct GzipFile {
  explicit GzipFile(const std::string& bytes) : file(bytes) {
    input.name = "survey.dat.gz";
    input.fd = file.open_descriptor();
    input.regular_file = true;
    input.end = static_cast<int64_t>(bytes.size());
  }
  ~GzipFile() { ::close(input.fd); }
  ScratchFile file;
  CompressedInput input;
};

// The index of `bytes` made from its stretches of `stretch_bytes`, every start a point.
GzipIndex index_of(const GzipFile& file, int64_t stretch_bytes) {
  const int64_t size = file.input.end;
  std::atomic<int64_t> counter{0};
  GzipIndex index;
  index.key = gzip_key(file.input, size);
  index.deflate_begin = static_cast<uint64_t>(gzip_header_size(file.input, size));
  InflateStretches stretches(file.input, size, static_cast<int64_t>(index.deflate_begin), 4,
                             stretch_bytes, &counter, nullptr, 1);
  std::vector<char> buffer(1 << 16);
  while (stretches.read(buffer.data(), buffer.size()) > 0) {
  }
  EXPECT_TRUE(stretches.whole());
  index.text_size = stretches.text_handed();
  index.points = stretches.take_points();
  return index;
}

TEST(GzipIndex, DecodesFromPointsAtEveryBitOfAByte) {
  const std::string text = repeating_records(size_t{3} << 20, 1);
  std::set<unsigned> bits_met;
  for (const int level : {1, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string bytes = gzip_member(text, level);
    GzipFile file(bytes);
    GzipIndex index = index_of(file, 4000);
    ASSERT_GT(index.points.size(), 20u);
    for (const RestartPoint& point : index.points) bits_met.insert(point.bit % 8);
    // Written and read back, the same index.
    const std::string formatted = format_gzip_index(index);
    const std::optional<GzipIndex> read = parse_gzip_index(formatted);
    ASSERT_TRUE(read);
    EXPECT_EQ(format_gzip_index(*read), formatted);
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      CollectingSink sink;
      std::atomic<int64_t> counter{0};
      ASSERT_EQ(inflate_indexed(file.input, *read, threads, &sink, &counter),
                IndexedDecode::kDone);
      EXPECT_EQ(sink.pieces(), index.points.size());
      EXPECT_FALSE(sink.misordered());
      EXPECT_TRUE(sink.joined() == text);
      EXPECT_EQ(counter.load(), static_cast<int64_t>(bytes.size()));
    }
    // Thinned, the points still decode it.
    thin_points(&index.points, 200000);
    ASSERT_GT(index.points.size(), 3u);
    CollectingSink sink;
    std::atomic<int64_t> counter{0};
    EXPECT_EQ(inflate_indexed(file.input, index, 4, &sink, &counter), IndexedDecode::kDone);
    EXPECT_TRUE(sink.joined() == text);
  }
  EXPECT_EQ(bits_met.size(), 8u);
}

// A point that is not where the index says, a window of other text, the wrong length: the
// decode fails (or its CRC does), never passes.
TEST(GzipIndex, AWrongIndexFailsToDecode) {
  const std::string text = repeating_records(size_t{2} << 20, 2);
  const std::string bytes = gzip_member(text, 6);
  GzipFile file(bytes);
  const GzipIndex good = index_of(file, 20000);
  ASSERT_GT(good.points.size(), 4u);
  std::vector<GzipIndex> wrong(4, good);
  wrong[0].points[2].bit += 1;
  std::string other = repeating_records(kDeflateWindow, 9);
  wrong[1].points[3].packed_window =
      pack_window(reinterpret_cast<const uint8_t*>(other.data()), other.size());
  wrong[2].points[1].text_offset += 1;
  wrong[3].points.back().text_offset -= 1;
  for (size_t i = 0; i < wrong.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    CollectingSink sink;
    std::atomic<int64_t> counter{0};
    EXPECT_EQ(inflate_indexed(file.input, wrong[i], 4, &sink, &counter), IndexedDecode::kFailed);
  }
  // A sink that stops the decode: stopped, not failed.
  CollectingSink stopping(1);
  std::atomic<int64_t> counter{0};
  EXPECT_EQ(inflate_indexed(file.input, good, 2, &stopping, &counter), IndexedDecode::kStopped);
}

TEST(GzipIndex, RefusesMalformedBytes) {
  const std::string text = repeating_records(size_t{1} << 20, 3);
  GzipFile file(gzip_member(text, 6));
  const std::string good = format_gzip_index(index_of(file, 20000));
  ASSERT_TRUE(parse_gzip_index(good));
  // Cut anywhere, a byte changed anywhere: refused (the CRC at the end, or the checks).
  for (size_t at = 0; at < good.size(); at += good.size() / 97 + 1) {
    EXPECT_FALSE(parse_gzip_index(good.substr(0, at))) << "cut at " << at;
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x40);
    EXPECT_FALSE(parse_gzip_index(flipped)) << "changed at " << at;
  }
  // Well formed but out of order, or a window of the wrong size, its CRC made right.
  GzipIndex index = *parse_gzip_index(good);
  GzipIndex swapped = index;
  std::swap(swapped.points[1], swapped.points[2]);
  EXPECT_FALSE(parse_gzip_index(format_gzip_index(swapped)));
  GzipIndex short_window = index;
  short_window.points[1].window_size = 100;
  EXPECT_FALSE(parse_gzip_index(format_gzip_index(short_window)));
  GzipIndex past_end = index;
  past_end.points.back().bit = (index.key.size - 4) * 8;
  EXPECT_FALSE(parse_gzip_index(format_gzip_index(past_end)));
}

// The whole path: a first decode_to writes the index, the second decodes from it; an index
// that is another file's, damaged or wrong is removed and written anew, the text always right.
TEST(GzipIndex, DecompressorWritesThenReadsItsIndex) {
  const std::string text = repeating_records(size_t{10} << 20, 4);
  const std::string bytes = gzip_member(text, 1);
  GzipFile file(bytes);
  ScratchDirectory dir;
  const std::string index_dir = dir.path + "/indexes";
  std::vector<std::string> warnings;
  auto decode = [&](SinkDecode want, int threads = 4) {
    CompressedInput input = file.input;
    input.index_dir = index_dir;
    input.warn = [&](const std::string& line) { warnings.push_back(line); };
    Decompressor decompressor(Compression::kGzip, input);
    decompressor.set_threads(threads, 200000);
    EXPECT_TRUE(decompressor.decodes_side_by_side());
    CollectingSink sink;
    EXPECT_EQ(decompressor.decode_to(&sink, nullptr), want);
    if (want == SinkDecode::kDone) {
      EXPECT_TRUE(sink.joined() == text);
    }
    return sink.pieces();
  };
  const GzipKey key = gzip_key(file.input, file.input.end);
  const std::string path = index_dir + "/" + gzip_index_name(key);
  EXPECT_GT(decode(SinkDecode::kDone), 10u);  // in stretches
  ASSERT_TRUE(std::filesystem::exists(path));
  const std::optional<GzipIndex> written = read_gzip_index(index_dir, key);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->points.size(), 3u);  // 10 MiB of text, a point every 4 MiB
  EXPECT_EQ(decode(SinkDecode::kDone), 3u);  // from the index
  EXPECT_EQ(decode(SinkDecode::kDone, 2), 3u);  // on fewer threads than stretches need
  const std::string good = format_gzip_index(*written);

  // Another file's index under this one's name, a damaged one, and one that does not decode.
  GzipFile other_file(gzip_member(repeating_records(size_t{9} << 20, 5), 6));
  GzipIndex wrong = *written;
  wrong.points[1].bit += 3;
  const std::string bad[] = {
      format_gzip_index(index_of(other_file, 200000)),
      good.substr(0, good.size() / 2),
      std::string(good).replace(good.size() / 3, 1, "\x55"),
      format_gzip_index(wrong),
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    { std::ofstream(path, std::ios::binary) << bad[i]; }
    if (i == 3) {
      // Decoded from it, the text fails: the decode stops short and the index is removed.
      decode(SinkDecode::kStopped);
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_GT(decode(SinkDecode::kDone), 10u);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(decode(SinkDecode::kDone), 3u);
  }
  EXPECT_TRUE(warnings.empty());

  // A directory that cannot be made: a warning, the text as without it.
  const std::string blocked = dir.path + "/a-file";
  { std::ofstream(blocked) << "x"; }
  CompressedInput input = file.input;
  input.index_dir = blocked + "/indexes";
  input.warn = [&](const std::string& line) { warnings.push_back(line); };
  Decompressor decompressor(Compression::kGzip, input);
  decompressor.set_threads(4, 200000);
  CollectingSink sink;
  EXPECT_EQ(decompressor.decode_to(&sink, nullptr), SinkDecode::kDone);
  EXPECT_TRUE(sink.joined() == text);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("cannot make a directory for the index in '" + blocked));
}

// Read in order (as --strict reads a stream): from the index on 2 and 4 threads, the text; an
// index that does not decode the file, or a file damaged since its index was written, the text
// (or the fault, and the text before it) of a decode on one thread, the index removed.
TEST(GzipIndex, ReadInOrderFromTheIndex) {
  const std::string text = repeating_records(size_t{10} << 20, 6);
  const std::string bytes = gzip_member(text, 6);
  ScratchDirectory dir;
  auto read_all = [&](const std::string& data, int threads, std::optional<FatalError>* fault) {
    GzipFile file(data);
    CompressedInput input = file.input;
    input.index_dir = dir.path;
    Decompressor decompressor(Compression::kGzip, input);
    decompressor.set_threads(threads, 200000);
    std::string got;
    std::vector<char> buffer(100000);
    try {
      for (size_t i = 0;; ++i) {
        const size_t n = decompressor.read(buffer.data(), i % 2 == 0 ? buffer.size() : 777);
        if (n == 0) break;
        got.append(buffer.data(), n);
      }
    } catch (const FatalError& error) {
      *fault = error;
    }
    return got;
  };
  std::optional<FatalError> fault;
  EXPECT_TRUE(read_all(bytes, 4, &fault) == text);  // in stretches, the index written
  GzipFile file(bytes);
  const GzipKey key = gzip_key(file.input, file.input.end);
  const std::string path = dir.path + "/" + gzip_index_name(key);
  ASSERT_TRUE(std::filesystem::exists(path));
  const GzipIndex index = *read_gzip_index(dir.path, key);
  for (const int threads : {2, 4}) {
    EXPECT_TRUE(read_all(bytes, threads, &fault) == text);
    EXPECT_FALSE(fault);
  }
  GzipIndex wrong = index;
  wrong.points[1].bit += 5;
  { std::ofstream(path, std::ios::binary) << format_gzip_index(wrong); }
  EXPECT_TRUE(read_all(bytes, 4, &fault) == text);
  EXPECT_FALSE(fault);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The middle of the file changed, its key not: the fault and the text of one thread.
  std::string damaged = bytes;
  damaged[damaged.size() * 2 / 3] = static_cast<char>(damaged[damaged.size() * 2 / 3] ^ 0x21);
  std::optional<FatalError> one_fault;
  const std::string one = read_all(damaged, 1, &one_fault);
  ASSERT_TRUE(one_fault);
  for (const int threads : {2, 4}) {
    { std::ofstream(path, std::ios::binary) << format_gzip_index(index); }
    std::optional<FatalError> got_fault;
    const std::string got = read_all(damaged, threads, &got_fault);
    ASSERT_TRUE(got_fault);
    EXPECT_EQ(got_fault->message, one_fault->message);
    EXPECT_EQ(got.size(), one.size());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
}  // namespace keldo
