#include "bzip2_blocks.h"

#include <algorithm>
#include <array>
#include <memory>

#include "decoding.h"
#include "fatal.h"
#include "piece_bounds.h"
#include "scan.h"

namespace keldo::decoding {

namespace {

constexpr uint64_t kMagicMask = (uint64_t{1} << 48) - 1;

// The byte `j` (0 .. 7) of a 64-bit window, first byte first, that holds `magic` from its bit
// `shift` on.
constexpr unsigned window_byte(uint64_t magic, int shift, int j) {
  return static_cast<unsigned>(((magic << (16 - shift)) >> (56 - 8 * j)) & 0xff);
}

// For bytes 1 and 2 of a window, which either magic fills whole at every shift: the shifts
// (bits 0-7 a block's, 8-15 an end's) at which a byte of that value is the magic's.
struct ShiftTables {
  std::array<uint16_t, 256> second{}, third{};
};

constexpr ShiftTables make_shift_tables() {
  ShiftTables tables;
  for (int shift = 0; shift < 8; ++shift) {
    tables.second[window_byte(kBzip2BlockMagic, shift, 1)] |= static_cast<uint16_t>(1u << shift);
    tables.third[window_byte(kBzip2BlockMagic, shift, 2)] |= static_cast<uint16_t>(1u << shift);
    tables.second[window_byte(kBzip2EndMagic, shift, 1)] |= static_cast<uint16_t>(256u << shift);
    tables.third[window_byte(kBzip2EndMagic, shift, 2)] |= static_cast<uint16_t>(256u << shift);
  }
  return tables;
}

constexpr ShiftTables kShiftTables = make_shift_tables();

// The 64 bits of data from byte `at`, first byte highest; bytes past `size` read as 0.
uint64_t window_at(const unsigned char* data, size_t size, size_t at) {
  uint64_t w = 0;
  for (size_t j = 0; j < 8; ++j) w = (w << 8) | (at + j < size ? data[at + j] : 0u);
  return w;
}

// Writes bits after one another, first bit highest.
class BitWriter {
 public:
  explicit BitWriter(size_t bytes) { out_.reserve(bytes); }
  void put(uint32_t value, int bits) {  // bits <= 32
    held_ = (held_ << bits) | (value & ((uint64_t{1} << bits) - 1));
    count_ += bits;
    while (count_ >= 8) {
      count_ -= 8;
      out_ += static_cast<char>((held_ >> count_) & 0xff);
    }
  }
  std::string finish() {
    if (count_ > 0) out_ += static_cast<char>((held_ << (8 - count_)) & 0xff);
    count_ = 0;
    return std::move(out_);
  }

 private:
  std::string out_;
  uint64_t held_ = 0;
  int count_ = 0;
};

}  // namespace

void find_bzip2_marks(const unsigned char* data, size_t size, size_t scan, int64_t first_byte,
                      std::vector<Bzip2Mark>* marks) {
  scan = std::min(scan, size);
  for (size_t i = 0; i < scan; ++i) {
    const unsigned second = i + 1 < size ? data[i + 1] : 0u, third = i + 2 < size ? data[i + 2] : 0u;
    unsigned shifts = kShiftTables.second[second] & kShiftTables.third[third];
    if (shifts == 0) continue;
    const uint64_t w = window_at(data, size, i);
    for (int shift = 0; shift < 8; ++shift) {
      const unsigned which = (shifts >> shift) & 0x101;
      if (which == 0) continue;
      const uint64_t bits = (w >> (16 - shift)) & kMagicMask;
      const bool end = bits == kBzip2EndMagic;
      if (!end && bits != kBzip2BlockMagic) continue;
      // The magic and its CRC whole: bits [8 i + shift, + 80).
      if ((i * 8 + static_cast<size_t>(shift) + 80 + 7) / 8 > size) continue;
      const size_t crc_bit = i * 8 + static_cast<size_t>(shift) + 48;
      const uint64_t crc_window = window_at(data, size, crc_bit / 8);
      const uint32_t crc = static_cast<uint32_t>(crc_window >> (32 - crc_bit % 8));
      marks->push_back({(first_byte + static_cast<int64_t>(i)) * 8 + shift, crc, end});
    }
  }
}

uint32_t bzip2_combined_crc(uint32_t combined, uint32_t block_crc) {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

bool plan_bzip2_blocks(const std::vector<Bzip2Mark>& marks, int64_t file_size,
                       const std::function<std::string(int64_t at)>& head_at,
                       std::vector<Bzip2Block>* blocks) {
  blocks->clear();
  size_t next = 0;  // the first mark not yet used or passed over
  for (int64_t at = 0; at < file_size;) {
    const std::string head = head_at(at);
    if (!begins_bzip2(head)) return false;
    const char level = head[3];
    int64_t bit = (at + 4) * 8;
    uint32_t combined = 0;
    for (;;) {
      while (next < marks.size() && marks[next].bit < bit) ++next;
      if (next == marks.size() || marks[next].bit != bit) return false;
      const Bzip2Mark& mark = marks[next];
      if (mark.end) {
        if (mark.crc != combined) return false;
        at = (bit + 48 + 32 + 7) / 8;  // the stream ends with the byte of its CRC's last bit
        break;
      }
      // The block ends where the next mark after its magic begins.
      size_t end = next + 1;
      while (end < marks.size() && marks[end].bit < bit + 48) ++end;
      if (end == marks.size()) return false;
      blocks->push_back({bit, marks[end].bit, at, level, mark.crc});
      combined = bzip2_combined_crc(combined, mark.crc);
      bit = marks[end].bit;
      next = end;
    }
    if (at > file_size) return false;
  }
  return true;
}

std::string one_block_stream(const unsigned char* bytes, const Bzip2Block& block) {
  const int64_t bits = block.bit_end - block.bit_begin;
  const int shift = static_cast<int>(block.bit_begin % 8);
  const size_t last = static_cast<size_t>((block.bit_end - 1) / 8 - block.bit_begin / 8);
  BitWriter out(static_cast<size_t>(bits / 8) + 16);
  out.put('B', 8);
  out.put('Z', 8);
  out.put('h', 8);
  out.put(static_cast<unsigned char>(block.level), 8);
  const auto byte_at = [&](size_t k) {
    const unsigned high = bytes[k] << shift;
    const unsigned low = shift > 0 && k + 1 <= last ? bytes[k + 1] >> (8 - shift) : 0u;
    return (high | low) & 0xffu;
  };
  const size_t whole = static_cast<size_t>(bits / 8);
  for (size_t k = 0; k < whole; ++k) out.put(byte_at(k), 8);
  const int rest = static_cast<int>(bits % 8);
  if (rest > 0) out.put(byte_at(whole) >> (8 - rest), rest);
  out.put(static_cast<uint32_t>(kBzip2EndMagic >> 16), 32);
  out.put(static_cast<uint32_t>(kBzip2EndMagic & 0xffff), 16);
  out.put(block.crc, 32);
  return out.finish();
}

bool plan_bzip2_file(const CompressedInput& input, int64_t file_size, int threads,
                     std::vector<Bzip2Block>* blocks) {
  constexpr size_t kRead = size_t{1} << 20;
  constexpr size_t kAfter = 16;  // a mark's bytes past where it begins
  threads = std::max(threads, 1);
  const int64_t stretch = (file_size + threads - 1) / threads;
  std::vector<std::vector<Bzip2Mark>> found(static_cast<size_t>(threads));
  std::vector<char> too_many(static_cast<size_t>(threads));
  try {
    run_parallel(threads, [&](int t) {
      const int64_t begin = std::min(file_size, stretch * t);
      const int64_t end = std::min(file_size, begin + stretch);
      // A block of 100k of text or more takes hundreds of compressed bytes but for text of
      // one byte repeated: data with a mark in every 256 bytes or less is left to the decoder
      // of the whole file, so that the marks take at most a sixteenth of the file's size.
      const size_t most = static_cast<size_t>((end - begin) / 256) + 64;
      std::unique_ptr<unsigned char[]> buffer(new unsigned char[kRead + kAfter]);
      std::vector<Bzip2Mark>& marks = found[static_cast<size_t>(t)];
      for (int64_t at = begin; at < end; at += static_cast<int64_t>(kRead)) {
        const size_t scan = static_cast<size_t>(std::min<int64_t>(kRead, end - at));
        const size_t have = read_whole_at(input, at, buffer.get(), scan + kAfter);
        find_bzip2_marks(buffer.get(), have, scan, at, &marks);
        if (marks.size() > most) {
          too_many[static_cast<size_t>(t)] = 1;
          return;
        }
      }
    });
  } catch (const FatalError&) {
    return false;  // a read that fails: the whole file's decoder meets it
  }
  std::vector<Bzip2Mark> marks;
  for (size_t t = 0; t < found.size(); ++t) {
    if (too_many[t]) return false;
    marks.insert(marks.end(), found[t].begin(), found[t].end());
  }
  try {
    return plan_bzip2_blocks(marks, file_size, [&](int64_t at) {
      unsigned char head[kMagicBytes];
      const size_t have = read_whole_at(input, at, head, sizeof head);
      return std::string(reinterpret_cast<const char*>(head), have);
    }, blocks);
  } catch (const FatalError&) {
    return false;
  }
}

}  // namespace keldo::decoding
