/*
 * Checks the finding, planning and decoding of compressed blocks from the bottom up, on files made
 * in memory by libbz2 and liblzma. Bit helpers plant and read magics at any bit, so that the fast
 * search can be held against a plain one. The planning tests then run marks through the planner,
 * and decode the planned blocks from a scratch file. The last tests read whole bzip2 and xz files
 * on several thread counts, and hold text and faults against the source text or a one-thread read.
 * The random seeds are fixed, so the block counts and bit positions the tests name depend on the
 * sizes given here.
 */
#include "bzip2_blocks.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "decompress.h"
#include "fatal.h"
#include "source.h"
#include "test_support.h"

namespace keldo {
namespace {

using decoding::Bzip2Block;
using decoding::Bzip2Mark;
using decoding::kBzip2BlockMagic;
using decoding::kBzip2EndMagic;

// ---- Data ----

// Lines of fixed-column records, neither all alike nor all different.
std::string records(size_t size, uint32_t seed) {
  // The standard fixes the sequence mt19937 gives for a seed, so equal arguments give equal text
  // on every run.
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    std::string line = std::to_string(random() % 100000);
    // A number has at most 5 digits, so resizing only ever pads. With 14 digits and the line feed
    // a line is 23 bytes.
    line.resize(8, ' ');
    for (int i = 0; i < 14; ++i) line += static_cast<char>('0' + random() % (i % 3 == 0 ? 10 : 4));
    text += line + "\n";
  }
  // The cut may fall inside a line: records(10, 3) is 10 bytes without a line feed.
  text.resize(size);
  return text;
}

// A bzip2 stream of `text` in blocks of `level` x 100k.
std::string bzip2(const std::string& text, int level) {
  // Data that does not compress grows a little, and an empty text still needs a header and an end.
  // The spare 2% and 1024 bytes cover both, as the call fails rather than enlarge the buffer.
  std::string out(text.size() + text.size() / 50 + 1024, '\0');
  unsigned n = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(text.data()),
                               static_cast<unsigned>(text.size()), level, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 compression failed");
  // The library has put the length it wrote into n, which held the capacity before the call.
  out.resize(n);
  return out;
}

// An xz stream of `text` as a multi-threaded compressor writes it: blocks of `block_size` bytes
// of text, their sizes in their headers. 0: one block, without sizes.
std::string xz(const std::string& text, uint64_t block_size) {
  // The bound is for a stream of one block. The extra 4096 bytes leave room for the headers,
  // padding and index entries of many small blocks.
  std::string out(lzma_stream_buffer_bound(text.size()) + 4096, '\0');
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret result;
  if (block_size == 0) {
    result = lzma_easy_encoder(&stream, 1, LZMA_CHECK_CRC64);
  } else {
    lzma_mt options{};
    options.threads = 2;
    options.block_size = block_size;
    options.preset = 1;
    options.check = LZMA_CHECK_CRC32;
    result = lzma_stream_encoder_mt(&stream, &options);
  }
  if (result != LZMA_OK) throw std::runtime_error("xz encoder");
  stream.next_in = reinterpret_cast<const uint8_t*>(text.data());
  stream.avail_in = text.size();
  stream.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream.avail_out = out.size();
  // All input is given at once, so LZMA_FINISH is right from the first call. The loop runs until a
  // result other than LZMA_OK; a full buffer ends it too, as an error and not as LZMA_STREAM_END.
  while ((result = lzma_code(&stream, LZMA_FINISH)) == LZMA_OK) {
  }
  if (result != LZMA_STREAM_END) throw std::runtime_error("xz compression failed");
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  return out;
}

// ---- Finding the marks ----

uint64_t bits_at(const std::string& bytes, int64_t bit, int n) {
  // The first bit read becomes the highest of the n bits of the result, the order in which bzip2
  // packs its fields. Bit 13, for one, is in byte 1 and is shifted down by 7 - 5 = 2. n may be at
  // most 64, and the bits must lie inside `bytes`.
  uint64_t value = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t b = bit + i;
    value = (value << 1) | ((static_cast<unsigned char>(bytes[static_cast<size_t>(b / 8)]) >>
                             (7 - b % 8)) & 1u);
  }
  return value;
}

// The inverse of bits_at: overwrites n bits in place and leaves their neighbours in the first and
// last byte as they were, so a magic can be planted at any shift.
void put_bits(std::string* bytes, int64_t bit, uint64_t value, int n) {
  for (int i = 0; i < n; ++i) {
    const int64_t b = bit + i;
    const unsigned mask = 0x80u >> (b % 8);
    unsigned char& byte = reinterpret_cast<unsigned char&>((*bytes)[static_cast<size_t>(b / 8)]);
    byte = static_cast<unsigned char>(((value >> (n - 1 - i)) & 1) ? byte | mask : byte & ~mask);
  }
}

// The reference for find_bzip2_marks: tries every bit in turn, slowly but plainly. A mark needs 48
// bits of magic and 32 of CRC, hence the bound of 80.
std::vector<Bzip2Mark> marks_bit_by_bit(const std::string& bytes) {
  std::vector<Bzip2Mark> marks;
  for (int64_t bit = 0; bit + 80 <= static_cast<int64_t>(bytes.size()) * 8; ++bit) {
    const uint64_t magic = bits_at(bytes, bit, 48);
    if (magic == kBzip2BlockMagic || magic == kBzip2EndMagic)
      marks.push_back({bit, static_cast<uint32_t>(bits_at(bytes, bit + 48, 32)),
                       magic == kBzip2EndMagic});
  }
  return marks;
}

// The positions are chosen so that marks fall on differing shifts and overlap, and the search is
// repeated with the scan cut into parts down to a single byte. A mark lost or found twice at a cut
// would change the count.
TEST(Bzip2Marks, FindsEveryMagicAtEveryBitWhereverTheScanIsSplit) {
  std::mt19937 random(3);
  std::string bytes(4000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  // Magics at every shift, one in the CRC of another, one whose CRC runs past the end (not a
  // mark).
  int64_t bit = 5;
  // The step grows by one each time (bits 5, 706, 1408, ...), which moves the magics through the
  // shifts within a byte. The last of the 40 begins at bit 28085, clear of those planted below.
  for (int i = 0; i < 40; ++i, bit += 700 + i)
    put_bits(&bytes, bit, i % 3 == 0 ? kBzip2EndMagic : kBzip2BlockMagic, 48);
  // This magic ends before bit 29549, where its CRC begins. The next one starts at 29551, two bits
  // into that CRC, and both count as marks.
  put_bits(&bytes, 29501, kBzip2BlockMagic, 48);
  put_bits(&bytes, 29551, kBzip2EndMagic, 48);
  // Only 60 bits remain here, 48 for the magic and 12 of the 32 for a CRC, so this adds no mark:
  // 40 + 2 = 42.
  put_bits(&bytes, 4000 * 8 - 60, kBzip2BlockMagic, 48);
  const std::vector<Bzip2Mark> want = marks_bit_by_bit(bytes);
  ASSERT_EQ(want.size(), 42u);
  for (const size_t part : {size_t{1}, size_t{7}, size_t{333}, size_t{4000}}) {
    SCOPED_TRACE(part);
    std::vector<Bzip2Mark> got;
    for (size_t at = 0; at < bytes.size(); at += part) {
      // A mark that begins at the last bit of a part's last byte takes 7 + 80 = 87 bits, 11 bytes
      // from that byte on. The 16 bytes beyond the part therefore hold it whole, except where the
      // file itself ends.
      const size_t have = std::min<size_t>(bytes.size() - at, part + 16);
      decoding::find_bzip2_marks(reinterpret_cast<const unsigned char*>(bytes.data()) + at, have,
                                 std::min(part, have), static_cast<int64_t>(at), &got);
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].bit, want[i].bit);
      EXPECT_EQ(got[i].crc, want[i].crc);
      EXPECT_EQ(got[i].end, want[i].end);
    }
  }
}

// A block handed to libbz2 alone is trusted once its one-block stream ends with its last byte:
// the end's magic the library read then begins less than 8 bits from the one put after the
// block. It is that one only if no magic's last bits are the first of the end's magic, 1 to 7
// bits on.
TEST(Bzip2Marks, NoMagicEndsInTheBeginningOfTheEndsMagic) {
  for (const uint64_t magic : {kBzip2BlockMagic, kBzip2EndMagic})
    for (int d = 1; d < 8; ++d) {
      // Compares the last 48 - d bits of a magic with the first 48 - d of the end's. For d = 1 the
      // block's magic stays 0x314159265359, its top bit being 0, while the end's becomes
      // 0x0BB9229C2848.
      const uint64_t tail = magic & ((uint64_t{1} << (48 - d)) - 1);
      EXPECT_NE(tail, kBzip2EndMagic >> d) << d;
    }
}

// ---- Planning the blocks ----

std::optional<std::vector<Bzip2Block>> plan(const std::string& bytes) {
  // Searches the whole file in one call, so the scan and the data have the same size, and gives
  // nullopt where the planner returns false.
  std::vector<Bzip2Mark> marks;
  decoding::find_bzip2_marks(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             bytes.size(), 0, &marks);
  std::vector<Bzip2Block> blocks;
  if (!decoding::plan_bzip2_blocks(marks, static_cast<int64_t>(bytes.size()),
                                   [&](int64_t at) {
                                     // Near the end of the file substr gives fewer bytes, and none
                                     // when `at` is the file's size; beyond that it would throw.
                                     return bytes.substr(static_cast<size_t>(at), kMagicBytes);
                                   },
                                   &blocks))
    return std::nullopt;
  return blocks;
}

// The text of blocks[0, count) of the file `bytes`, decoded alone.
std::string decode_blocks(const std::string& bytes, const Bzip2Block* blocks, size_t count) {
  ScratchFile file(bytes);
  CompressedInput input;
  input.name = "survey.dat";
  input.fd = file.open_descriptor();
  input.regular_file = true;
  input.end = static_cast<int64_t>(bytes.size());
  std::atomic<int64_t> counted{0};
  std::string text;
  try {
    // The decoder lives inside the try block, so it is gone before the descriptor is closed,
    // whether decoding ends or throws.
    const auto decoder = decoding::make_bzip2_block_decoder(input, blocks, count, 0,
                                                            input.end, &counted);
    std::string buffer(100000, '\0');
    while (const size_t n = decoder->decode(reinterpret_cast<unsigned char*>(buffer.data()),
                                            buffer.size()))
      text.append(buffer.data(), n);
  } catch (...) {
    ::close(input.fd);
    // The fault is passed on, as ABlockCutAtAFalseMarkDoesNotDecode expects it from here.
    throw;
  }
  ::close(input.fd);
  // The range to count is the whole file, whichever blocks are decoded, so the counter must reach
  // the file's size and not just the sum of the blocks.
  EXPECT_EQ(counted.load(), input.end);
  return text;
}

// Level 1 holds about 100,000 bytes a block, so 350,000 bytes make 4 blocks; level 9 makes 3 of
// 2,000,000. The empty stream between two others adds none: 4 + 0 + 1 = 5.
TEST(Bzip2Plan, TilesEveryStreamWithBlocksThatDecodeAlone) {
  const std::string a = records(350000, 1), b = records(2000000, 2), c = records(10, 3);
  const struct {
    const char* name;
    std::string bytes, text;
    size_t blocks;
  } kCases[] = {
      {"level 1, four blocks", bzip2(a, 1), a, 4},
      {"level 9, three blocks", bzip2(b, 9), b, 3},
      {"three streams, one empty", bzip2(a, 1) + bzip2("", 5) + bzip2(c, 2), a + c, 5},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const auto blocks = plan(k.bytes);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), k.blocks);
    for (size_t i = 1; i < blocks->size(); ++i) {
      // Blocks touch only within a stream. Between streams lie the end's magic, the CRC, padding
      // bits and the next header.
      if ((*blocks)[i].stream_begin == (*blocks)[i - 1].stream_begin) {
        EXPECT_EQ((*blocks)[i].bit_begin, (*blocks)[i - 1].bit_end);
      }
    }
    // Compared inside EXPECT_TRUE so that a failure does not print both texts, which may be
    // megabytes long.
    EXPECT_TRUE(decode_blocks(k.bytes, blocks->data(), blocks->size()) == k.text);
    // The file read on threads side by side, in stretches of any size, plans the same blocks.
    ScratchFile file(k.bytes);
    CompressedInput input;
    input.fd = file.open_descriptor();
    input.regular_file = true;
    input.end = static_cast<int64_t>(k.bytes.size());
    // 200 threads are far more than these files have blocks, so stretches are short and marks are
    // likelier to lie across their borders.
    for (const int threads : {1, 3, 200}) {
      std::vector<Bzip2Block> read;
      EXPECT_TRUE(decoding::plan_bzip2_file(input, input.end, threads, &read));
      ASSERT_EQ(read.size(), blocks->size());
      for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].bit_begin, (*blocks)[i].bit_begin);
        EXPECT_EQ(read[i].bit_end, (*blocks)[i].bit_end);
      }
    }
    ::close(input.fd);
  }
}

TEST(Bzip2Plan, LeavesToTheWholeFileWhatItCannotFollow) {
  const std::string bytes = bzip2(records(250000, 4), 1);
  const auto blocks = plan(bytes);
  ASSERT_TRUE(blocks && blocks->size() == 3);
  // The last block ends where the end's magic begins, so the stream's CRC starts 48 bits further
  // on.
  const int64_t end_bit = blocks->back().bit_end;
  std::string stream_crc = bytes;
  // Flips bit 5 of the stream's CRC, which then no longer matches the combination of its blocks'
  // CRCs.
  put_bits(&stream_crc, end_bit + 48 + 5, bits_at(bytes, end_bit + 48 + 5, 1) ^ 1, 1);
  std::string block_crc = bytes;
  // Bit 60 of the block is bit 12 of its CRC. Its magic is untouched, so the mark is still found,
  // and only the combined CRC shows the change.
  put_bits(&block_crc, (*blocks)[1].bit_begin + 60, bits_at(bytes, (*blocks)[1].bit_begin + 60, 1) ^ 1, 1);
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"the stream's CRC changed", stream_crc},
      {"a block's CRC changed", block_crc},
      {"cut in its end", bytes.substr(0, bytes.size() - 2)},
      {"cut in a block", bytes.substr(0, bytes.size() / 2)},
      {"text after the stream", bytes + "BZh9 is a text"},
      {"a stream header that names no level", bytes + "BZh0" + bytes.substr(4)},
  };
  // Cutting two bytes is enough to lose the end's mark: at most 7 of those 16 bits are padding, so
  // at least 9 belong to the CRC.
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(plan(k.bytes));
  }
}

// A magic inside a block's data splits it in two at a false mark: neither half decodes.
TEST(Bzip2Plan, ABlockCutAtAFalseMarkDoesNotDecode) {
  const std::string bytes = bzip2(records(250000, 5), 1);
  auto blocks = plan(bytes);
  ASSERT_TRUE(blocks);
  Bzip2Block first = (*blocks)[1], second = first;
  // Both halves share the middle bit as their border: the first lacks the rest of its data, the
  // second the magic and header it should begin with.
  first.bit_end = second.bit_begin = (first.bit_begin + first.bit_end) / 2;
  EXPECT_THROW(decode_blocks(bytes, &first, 1), FatalError);
  EXPECT_THROW(decode_blocks(bytes, &second, 1), FatalError);
}

// ---- The whole file, in blocks side by side ----

struct File {
  // `text` is what `bytes` must decode to when undamaged; `name` only labels a failure.
  std::string name, bytes, text;
};

// The xz sizes give many blocks (700,000 / 65,536, so 11), few (2,500,000 / 1,048,576, so 3) and a
// single one. The 8 zero bytes between xz streams are stream padding, which the format allows in
// multiples of four.
std::vector<File> block_files() {
  const std::string a = records(700000, 11), b = records(2500000, 12), c = records(90000, 13);
  return {
      {"bzip2 -1", bzip2(a, 1), a},
      {"bzip2 -9", bzip2(b, 9), b},
      {"bzip2 streams one after another", bzip2(c, 1) + bzip2(a, 2) + bzip2("", 9), c + a},
      {"bzip2 streams of no blocks", bzip2("", 9) + bzip2("", 1), ""},
      {"xz, blocks of 64 KiB", xz(a, 65536), a},
      {"xz, blocks of 1 MiB", xz(b, 1 << 20), b},
      {"xz, one block", xz(a, 0), a},
      {"xz streams one after another", xz(c, 16384) + std::string(8, '\0') + xz(a, 100000), c + a},
  };
}

TEST(BlocksSideBySide, GiveTheTextOfOneThreadOnEveryThreadCount) {
  for (const File& f : block_files()) {
    SCOPED_TRACE(f.name);
    for (const int threads : {1, 2, 3, 8})
      for (const int64_t piece_bytes : {int64_t{0}, int64_t{1}, int64_t{50000}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " +
                     std::to_string(piece_bytes));
        const ThreadedRead got = read_on_threads(f.bytes, threads, piece_bytes);
        // What follows << is evaluated only when the assertion fails, so the fault is dereferenced
        // only when there is one.
        ASSERT_FALSE(got.fault) << got.fault->line;
        EXPECT_TRUE(got.text == f.text) << got.text.size() << " bytes of " << f.text.size();
      }
  }
}

// Damage in the first, a middle and the last block, a cut and trailing bytes: on every thread
// count the fault of one thread, after no text that one thread does not give.
TEST(BlocksSideBySide, DamageAnywhereIsTheFaultOfOneThread) {
  for (const File& f : block_files()) {
    // The file without text is two empty streams of 14 bytes each. At 28 bytes it has no byte 40,
    // and n - 60 would wrap around, being unsigned.
    if (f.text.empty()) continue;
    const size_t n = f.bytes.size();
    std::vector<std::pair<std::string, std::string>> damaged;
    for (const size_t at : {size_t{40}, n / 2, n - 60}) {
      std::string bytes = f.bytes;
      // The exclusive or flips one bit, so the byte differs whatever it held.
      bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
      damaged.push_back({"a changed byte at " + std::to_string(at), bytes});
    }
    damaged.push_back({"cut", f.bytes.substr(0, n * 2 / 3)});
    damaged.push_back({"trailed", f.bytes + "text"});
    for (const auto& [what, bytes] : damaged) {
      SCOPED_TRACE(f.name + ", " + what);
      // The read on one thread sets the line and message expected of the others. It must itself
      // fail, or the comparison would prove nothing.
      const ThreadedRead one = read_on_threads(bytes, 1);
      ASSERT_TRUE(one.fault);
      for (const int threads : {2, 3, 8})
        for (const int64_t piece_bytes : {int64_t{0}, int64_t{1}}) {
          SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " +
                       std::to_string(piece_bytes));
          const ThreadedRead got = read_on_threads(bytes, threads, piece_bytes);
          ASSERT_TRUE(got.fault);
          EXPECT_EQ(got.fault->line, one.fault->line);
          EXPECT_EQ(got.fault->message, one.fault->message);
          // The text before changed bytes need not be right, on one thread either.
          if (!what.starts_with("a changed byte")) {
            // A prefix is enough: threads may hand over less text before the fault, even none, but
            // nothing wrong or out of order.
            EXPECT_TRUE(std::string_view(f.text).starts_with(got.text));
          }
        }
    }
  }
}

}  // namespace
}  // namespace keldo
