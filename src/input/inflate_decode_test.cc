#include "inflate_decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace keldo {
namespace {

// Fixed-column records with repeats near and far, so that matches of every distance occur.
std::string records(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    if (text.size() > 40000 && random() % 4 == 0) {
      const size_t from = random() % (text.size() - 300);
      text.append(text, from, 20 + random() % 250);
      continue;
    }
    for (int i = 0; i < 20; ++i) text += static_cast<char>('0' + random() % (i % 3 == 0 ? 10 : 3));
    text += '\n';
  }
  text.resize(size);
  return text;
}

struct Deflated {
  std::string bytes;  // raw deflate data
  std::vector<uint64_t> block_bits;   // where each block begins, as zlib reads it
  std::vector<size_t> block_text;     // the text before it
  std::vector<bool> block_dynamic;
};

// `text` as raw deflate data made by zlib, with a sync flush (an empty stored block) every
// `flush_every` bytes of text when given; the block boundaries found by zlib's own inflate.
Deflated deflate_raw(const std::string& text, int level, int strategy, int mem_level = 8,
                     size_t flush_every = 0) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
  Deflated d;
  d.bytes.resize(deflateBound(&z, text.size()) + text.size() / 100 + 1024);
  z.next_out = reinterpret_cast<Bytef*>(d.bytes.data());
  z.avail_out = static_cast<uInt>(d.bytes.size());
  const size_t step = flush_every == 0 ? text.size() : flush_every;
  for (size_t at = 0; at < text.size() || at == 0; at += step) {
    const size_t n = std::min(step, text.size() - at);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
    z.avail_in = static_cast<uInt>(n);
    const bool last = at + n >= text.size();
    EXPECT_NE(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), Z_STREAM_ERROR);
    if (last) break;
  }
  d.bytes.resize(z.total_out);
  deflateEnd(&z);

  z_stream in{};
  EXPECT_EQ(inflateInit2(&in, -15), Z_OK);
  std::string out(text.size() + 1, '\0');
  in.next_in = reinterpret_cast<Bytef*>(d.bytes.data());
  in.avail_in = static_cast<uInt>(d.bytes.size());
  in.next_out = reinterpret_cast<Bytef*>(out.data());
  in.avail_out = static_cast<uInt>(out.size());
  d.block_bits.push_back(0);
  d.block_text.push_back(0);
  for (;;) {
    const int result = inflate(&in, Z_BLOCK);
    if (result == Z_STREAM_END) break;
    EXPECT_EQ(result, Z_OK);
    if (result != Z_OK) break;
    // At the end of a block header's block, and not the last: the next one begins here.
    if ((in.data_type & 128) != 0 && (in.data_type & 64) == 0) {
      d.block_bits.push_back(uint64_t{in.total_in} * 8 - (in.data_type & 7));
      d.block_text.push_back(in.total_out);
    }
  }
  inflateEnd(&in);
  EXPECT_EQ(out.substr(0, text.size()), text);
  for (const uint64_t bit : d.block_bits) {
    uint32_t word = 0;
    for (size_t i = 0; i < 2 && bit / 8 + i < d.bytes.size(); ++i)
      word |= uint32_t{static_cast<uint8_t>(d.bytes[bit / 8 + i])} << (8 * i);
    d.block_dynamic.push_back(((word >> (bit % 8 + 1)) & 3) == 2);
  }
  return d;
}

DeflateInput input_of(const std::string& bytes, uint64_t bit = 0) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), bit};
}

std::string as_string(const SymbolBuffer<uint8_t>& out, size_t from = 0) {
  return std::string(reinterpret_cast<const char*>(out.data.get()) + from, out.size - from);
}

struct Kind {
  const char* name;
  int level, strategy, mem_level;
  size_t flush_every;
};
const Kind kKinds[] = {
    {"stored blocks", 0, Z_DEFAULT_STRATEGY, 8, 0},
    {"fixed codes", 6, Z_FIXED, 1, 0},
    {"dynamic codes, level 1", 1, Z_DEFAULT_STRATEGY, 1, 0},
    {"dynamic codes, level 6", 6, Z_DEFAULT_STRATEGY, 1, 0},
    {"dynamic codes, level 9", 9, Z_DEFAULT_STRATEGY, 2, 0},
    {"codes of literals only", 6, Z_HUFFMAN_ONLY, 1, 0},
    {"runs", 6, Z_RLE, 1, 0},
    {"sync flushes between dynamic blocks", 6, Z_DEFAULT_STRATEGY, 8, 70001},
};

TEST(InflateBlocks, DecodesEveryKindOfBlockAsZlibDoes) {
  const std::string text = records(600000, 1);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const Deflated d = deflate_raw(text, kind.level, kind.strategy, kind.mem_level,
                                   kind.flush_every);
    DeflateInput in = input_of(d.bytes);
    SymbolBuffer<uint8_t> out;
    ASSERT_EQ(inflate_blocks(in, {}, out), InflateStop::kFinal);
    EXPECT_TRUE(as_string(out) == text);
    EXPECT_EQ((in.bit + 7) / 8, d.bytes.size()) << "stops after the final block";
  }
  // Empty text: one final block.
  const Deflated empty = deflate_raw("", 6, Z_DEFAULT_STRATEGY);
  DeflateInput in = input_of(empty.bytes);
  SymbolBuffer<uint8_t> out;
  EXPECT_EQ(inflate_blocks(in, {}, out), InflateStop::kFinal);
  EXPECT_EQ(out.size, 0u);
}

// From every block boundary, at whatever bit it lies: with the text before it known, and with
// it unknown (markers, replaced afterwards by the window's bytes), the decode gives the rest of
// the text; one that is to stop at a later dynamic block stops exactly there.
TEST(InflateBlocks, StartsAtEveryBlockBoundaryWithTheWindowKnownOrAsMarkers) {
  const std::string text = records(400000, 2);
  std::set<uint64_t> bits_in_byte;
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const Deflated d = deflate_raw(text, kind.level, kind.strategy, kind.mem_level,
                                   kind.flush_every);
    ASSERT_GT(d.block_bits.size(), 3u);
    for (size_t b = 0; b < d.block_bits.size(); ++b) {
      SCOPED_TRACE("block " + std::to_string(b));
      const uint64_t bit = d.block_bits[b];
      const size_t before = d.block_text[b];
      bits_in_byte.insert(bit % 8);
      if (d.block_dynamic[b]) {
        EXPECT_TRUE(plausible_dynamic_block(input_of(d.bytes), bit));
      }

      // A later dynamic block to stop before, if there is one.
      size_t stop = b + 1;
      while (stop < d.block_bits.size() && !d.block_dynamic[stop]) ++stop;
      const bool last = stop == d.block_bits.size();
      InflateOptions options;
      if (!last) options.stop_bit = d.block_bits[stop];
      const size_t end_text = last ? text.size() : d.block_text[stop];
      const InflateStop want = last ? InflateStop::kFinal : InflateStop::kBoundary;

      SymbolBuffer<uint8_t> known;
      known.reserve(before, SIZE_MAX);
      std::memcpy(known.data.get(), text.data(), before);
      known.size = before;
      DeflateInput in = input_of(d.bytes, bit);
      ASSERT_EQ(inflate_blocks(in, options, known), want);
      EXPECT_TRUE(as_string(known, before) == text.substr(before, end_text - before));

      SymbolBuffer<uint16_t> marked;
      marked.reserve(kDeflateWindow, SIZE_MAX);
      for (size_t i = 0; i < kDeflateWindow; ++i)
        marked.data[i] = static_cast<uint16_t>(kMarkerBase + i);
      marked.size = kDeflateWindow;
      in = input_of(d.bytes, bit);
      ASSERT_EQ(inflate_blocks(in, options, marked), want);
      if (!last) {
        EXPECT_EQ(in.bit, d.block_bits[stop]);
      }
      ASSERT_EQ(marked.size - kDeflateWindow, end_text - before);
      std::string resolved;
      for (size_t i = kDeflateWindow; i < marked.size; ++i) {
        const uint16_t s = marked.data[i];
        if (s < kMarkerBase) {
          resolved += static_cast<char>(s);
        } else {
          const size_t back = kDeflateWindow - (s - kMarkerBase);
          ASSERT_LE(back, before) << "a marker before the text's start";
          resolved += text[before - back];
        }
      }
      EXPECT_TRUE(resolved == text.substr(before, end_text - before));
    }
  }
  EXPECT_EQ(bits_in_byte.size(), 8u) << "blocks begin at every bit of a byte";
}

// Matches that overlap their own copy at every short distance, and of every length, as text
// and as 16-bit symbols: the copies step by 16 or 32 bytes and must not run ahead of their source.
TEST(InflateBlocks, CopiesMatchesOfEveryDistanceAndLength) {
  std::mt19937 random(5);
  std::string text;
  for (size_t period = 1; period <= 70; ++period) {
    for (const size_t length : {3u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 130u, 258u, 700u}) {
      std::string piece;
      for (size_t i = 0; i < period; ++i) piece += static_cast<char>(random());
      for (size_t i = 0; i < period + length; ++i) text += piece[i % period];
    }
  }
  for (const int level : {1, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Deflated d = deflate_raw(text, level, Z_DEFAULT_STRATEGY);
    DeflateInput in = input_of(d.bytes);
    SymbolBuffer<uint8_t> bytes;
    ASSERT_EQ(inflate_blocks(in, {}, bytes), InflateStop::kFinal);
    EXPECT_TRUE(as_string(bytes) == text);

    SymbolBuffer<uint16_t> symbols;
    symbols.reserve(kDeflateWindow, SIZE_MAX);
    for (size_t i = 0; i < kDeflateWindow; ++i)
      symbols.data[i] = static_cast<uint16_t>(kMarkerBase + i);
    symbols.size = kDeflateWindow;
    in = input_of(d.bytes);
    ASSERT_EQ(inflate_blocks(in, {}, symbols), InflateStop::kFinal);
    ASSERT_EQ(symbols.size - kDeflateWindow, text.size());
    size_t differ = 0;
    for (size_t i = 0; i < text.size(); ++i)
      differ += symbols.data[kDeflateWindow + i] != static_cast<uint8_t>(text[i]);
    EXPECT_EQ(differ, 0u);
  }
}

// The finder gives the first bit from where it starts at which a header reads well, as looking
// at every bit gives: on deflate data (its dynamic blocks among them) and on noise, up to the
// data's end, and with a bound before it.
TEST(InflateBlocks, FindsTheFirstPlausibleDynamicBlockAsEveryBitShows) {
  std::mt19937 random(6);
  std::string noise(20000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const Deflated d = deflate_raw(records(100000, 6), 6, Z_DEFAULT_STRATEGY, 1);
  const std::string* const datas[] = {&d.bytes, &noise};
  for (const std::string* bytes : datas) {
    const DeflateInput input = input_of(*bytes);
    const uint64_t end = bytes->size() * 8;
    std::vector<uint64_t> plausible;
    for (uint64_t bit = 0; bit < end; ++bit)
      if (plausible_dynamic_block(input, bit)) plausible.push_back(bit);
    if (bytes == &d.bytes) {
      ASSERT_GT(plausible.size(), 2u);
    }
    const auto first_from = [&](uint64_t from, uint64_t to) {
      const auto it = std::lower_bound(plausible.begin(), plausible.end(), from);
      return it != plausible.end() && *it < to ? *it : to;
    };
    std::vector<uint64_t> starts;
    for (uint64_t bit = 0; bit < end; bit += 1 + random() % 97) starts.push_back(bit);
    for (const uint64_t bit : plausible) {
      starts.push_back(bit);
      starts.push_back(bit + 1);
    }
    for (uint64_t bit = end - 200; bit <= end; ++bit) starts.push_back(bit);
    for (const uint64_t from : starts) {
      SCOPED_TRACE("from bit " + std::to_string(from));
      ASSERT_EQ(find_dynamic_block(input, from, end), first_from(from, end));
      const uint64_t to = std::min(end, from + 1 + random() % 3000);
      ASSERT_EQ(find_dynamic_block(input, from, to), first_from(from, to));
    }
  }
  for (size_t b = 0; b < d.block_bits.size(); ++b) {
    if (!d.block_dynamic[b]) continue;
    const uint64_t bit = d.block_bits[b];
    EXPECT_LE(find_dynamic_block(input_of(d.bytes), bit, bit + 1), bit) << "block " << b;
  }
}

TEST(InflateBlocks, TellsDamagedCutAndOverlongDataApart) {
  const std::string text = records(200000, 3);
  const Deflated d = deflate_raw(text, 6, Z_DEFAULT_STRATEGY, 1);
  const auto run = [](const std::string& bytes, InflateOptions options = {}) {
    DeflateInput in = input_of(bytes);
    SymbolBuffer<uint8_t> out;
    return inflate_blocks(in, options, out);
  };
  // The reserved block type.
  std::string reserved = d.bytes;
  reserved[0] = static_cast<char>(reserved[0] | 0x06);
  EXPECT_EQ(run(reserved), InflateStop::kInvalid);
  // Cut inside a block, or before the final one.
  EXPECT_EQ(run(d.bytes.substr(0, d.bytes.size() / 2)), InflateStop::kOutOfInput);
  EXPECT_EQ(run(d.bytes.substr(0, d.block_bits[2] / 8)), InflateStop::kOutOfInput);
  // More text than allowed: the block is not decoded.
  InflateOptions small;
  small.limit = 1000;
  DeflateInput in = input_of(d.bytes);
  SymbolBuffer<uint8_t> out;
  EXPECT_EQ(inflate_blocks(in, small, out), InflateStop::kFull);
  EXPECT_EQ(in.bit, 0u);
  EXPECT_EQ(out.size, 0u);
  // A distance that reaches before the floor.
  const Deflated repeats = deflate_raw(std::string(5000, 'a') + "b" + std::string(5000, 'a'), 6,
                                       Z_DEFAULT_STRATEGY);
  SymbolBuffer<uint8_t> history;
  history.reserve(10, SIZE_MAX);
  history.size = 10;
  InflateOptions floor;
  floor.floor = 10;
  in = input_of(repeats.bytes);
  EXPECT_EQ(inflate_blocks(in, floor, history), InflateStop::kFinal);
  EXPECT_EQ(history.size, 10u + 10001u);
  // A stored block whose length and its complement disagree.
  const Deflated stored = deflate_raw(text.substr(0, 1000), 0, Z_DEFAULT_STRATEGY);
  std::string bad = stored.bytes;
  bad[3] = static_cast<char>(bad[3] ^ 1);
  EXPECT_EQ(run(bad), InflateStop::kInvalid);
  // Bytes no compressor wrote: never a crash, never text past the limit.
  std::mt19937 random(4);
  for (int i = 0; i < 2000; ++i) {
    std::string noise(1 + random() % 300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    InflateOptions bounded;
    bounded.limit = 1 << 20;
    const InflateStop result = run(noise, bounded);
    EXPECT_NE(result, InflateStop::kBoundary);
  }
}

}  // namespace
}  // namespace keldo
