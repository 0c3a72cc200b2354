// Fuzz target: the finder and planner of bzip2 blocks, on bytes in memory.
//
// Input: one byte, the size of the parts the marks are looked for in (1 + the byte x 7 bytes),
// then the file. The marks found part by part must be those of a search bit by bit. The plan,
// when there is one, must tile each stream from its header to its end with blocks that begin at
// marks, inside the file, in order; each block's one-block stream must be "BZh", the level, the
// block's bits, the end's magic and the block's CRC, bit for bit.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bzip2_blocks.h"
#include "decompress.h"
#include "fuzz_support.h"

namespace {

using keldo::decoding::Bzip2Block;
using keldo::decoding::Bzip2Mark;
using keldo_fuzz::fail;

uint64_t bits_at(std::string_view bytes, int64_t bit, int n) {
  uint64_t value = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t b = bit + i;
    value = (value << 1) |
            ((static_cast<unsigned char>(bytes[static_cast<size_t>(b / 8)]) >> (7 - b % 8)) & 1u);
  }
  return value;
}

std::vector<Bzip2Mark> marks_bit_by_bit(std::string_view bytes) {
  std::vector<Bzip2Mark> marks;
  for (int64_t bit = 0; bit + 80 <= static_cast<int64_t>(bytes.size()) * 8; ++bit) {
    const uint64_t magic = bits_at(bytes, bit, 48);
    if (magic == keldo::decoding::kBzip2BlockMagic || magic == keldo::decoding::kBzip2EndMagic)
      marks.push_back({bit, static_cast<uint32_t>(bits_at(bytes, bit + 48, 32)),
                       magic == keldo::decoding::kBzip2EndMagic});
  }
  return marks;
}

void check_stream(std::string_view file, const Bzip2Block& block) {
  const std::string stream = keldo::decoding::one_block_stream(
      reinterpret_cast<const unsigned char*>(file.data()) + block.bit_begin / 8, block);
  const int64_t bits = block.bit_end - block.bit_begin;
  if (static_cast<int64_t>(stream.size()) != (32 + bits + 80 + 7) / 8)
    fail("a one-block stream of %zu bytes for %lld bits", stream.size(),
         static_cast<long long>(bits));
  if (stream.substr(0, 3) != "BZh" || stream[3] != block.level) fail("a stream header wrong");
  for (int64_t i = 0; i < bits; ++i)
    if (bits_at(stream, 32 + i, 1) != bits_at(file, block.bit_begin + i, 1))
      fail("bit %lld of the block moved wrong", static_cast<long long>(i));
  if (bits_at(stream, 32 + bits, 48) != keldo::decoding::kBzip2EndMagic ||
      bits_at(stream, 32 + bits + 48, 32) != block.crc)
    fail("the end of a one-block stream is wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const size_t part = 1 + size_t{data[0]} * 7;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());

  std::vector<Bzip2Mark> marks;
  for (size_t at = 0; at < file.size(); at += part) {
    const size_t have = std::min(file.size() - at, part + 16);
    keldo::decoding::find_bzip2_marks(bytes + at, have, std::min(part, have),
                                      static_cast<int64_t>(at), &marks);
  }
  const std::vector<Bzip2Mark> want = marks_bit_by_bit(file);
  if (marks.size() != want.size()) fail("%zu marks, %zu bit by bit", marks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    if (marks[i].bit != want[i].bit || marks[i].crc != want[i].crc || marks[i].end != want[i].end)
      fail("mark %zu differs from the search bit by bit", i);

  std::vector<Bzip2Block> blocks;
  const int64_t file_size = static_cast<int64_t>(file.size());
  const bool planned = keldo::decoding::plan_bzip2_blocks(
      marks, file_size,
      [&](int64_t at) { return std::string(file.substr(static_cast<size_t>(at), keldo::kMagicBytes)); },
      &blocks);
  if (!planned) return 0;
  if (file_size > 0 && blocks.empty() && marks.empty()) fail("a plan with no end");
  int64_t last_end = 0;
  for (const Bzip2Block& block : blocks) {
    if (block.bit_begin < last_end || block.bit_end <= block.bit_begin ||
        block.bit_end > file_size * 8 || block.stream_begin * 8 > block.bit_begin)
      fail("a block out of order or outside the file");
    if (file.substr(static_cast<size_t>(block.stream_begin), 3) != "BZh" ||
        file[static_cast<size_t>(block.stream_begin) + 3] != block.level)
      fail("a block whose stream does not begin with its header");
    if (bits_at(file, block.bit_begin, 48) != keldo::decoding::kBzip2BlockMagic)
      fail("a block that does not begin with the magic");
    check_stream(file, block);
    last_end = block.bit_end;
  }
  return 0;
}
