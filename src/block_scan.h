// The block scanners: every record of a text held in memory, of a stream read front to back, or
// of one range of a regular file, handed to a visitor as `visit(const char* record, int length)`
// in the order of the data. They yield exactly the records of the reference reader
// (records.h), pointing into the block, or into a small carry buffer when a record had to be
// rebuilt, which happens only for lines with carriage returns, lines over 256 characters and
// lines that cross a block boundary. Nothing is allocated per record.
#ifndef KELDO_BLOCK_SCAN_H_
#define KELDO_BLOCK_SCAN_H_

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "records.h"
#include "source.h"

namespace keldo {

// A line being rebuilt: carriage returns dropped, cut into records of 256 characters.
struct LineCarry {
  char text[kRecordCapacity + 1];
  int length = 0;
  bool in_line = false;  // a line has begun and its line feed not yet been met
};

template <class Visit>
inline void carry_bytes(LineCarry* carry, const char* p, const char* end, Visit& visit) {
  carry->in_line = true;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '\r') continue;
    carry->text[carry->length++] = c;
    if (c == '\n' || carry->length == kRecordCapacity) {
      visit(static_cast<const char*>(carry->text), carry->length);
      carry->length = 0;
      if (c == '\n') carry->in_line = false;
    }
  }
}

// The end of the data: a line without a line feed is a record.
template <class Visit>
inline void finish_carry(LineCarry* carry, Visit& visit) {
  if (carry->length > 0) visit(static_cast<const char*>(carry->text), carry->length);
  carry->length = 0;
  carry->in_line = false;
}

inline size_t find_byte(const char* base, size_t from, size_t end, char byte) {
  const void* hit = std::memchr(base + from, byte, end - from);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : end;
}

// A bit for each line feed among the 64 bytes at p.
inline uint64_t line_feed_mask(const char* p) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const auto bits = [&](int i) -> uint64_t {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
  };
  return bits(0) | bits(1) << 16 | bits(2) << 32 | bits(3) << 48;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= uint64_t{p[i] == '\n'} << i;
  return mask;
#endif
}

// The line feeds of the 64 bytes at base[at..], none past `end`: the last, partial stretch of
// a block is copied before it is looked at, so nothing outside [base, end) is read.
inline uint64_t line_feeds_at(const char* base, size_t at, size_t end) {
  if (at + 64 <= end) return line_feed_mask(base + at);
  char tail[64] = {};
  std::memcpy(tail, base + at, end - at);
  return line_feed_mask(tail);
}

// Appends the offsets of the bits of `mask` (line feeds of the 64 bytes at `at`) to out[*n..].
// Writes two entries whatever the count, so `out` needs room for two more than it keeps.
inline void append_offsets(uint64_t mask, size_t at, size_t* out, int* n) {
  size_t* next = out + *n;
  const uint64_t second = mask & (mask - 1);
  next[0] = at + static_cast<size_t>(std::countr_zero(mask));
  next[1] = at + static_cast<size_t>(std::countr_zero(second));
  if (second & (second - 1)) {
    int k = 2;
    for (uint64_t rest = second & (second - 1); rest != 0; rest &= rest - 1)
      next[k++] = at + static_cast<size_t>(std::countr_zero(rest));
    *n += k;
    return;
  }
  *n += (mask != 0) + (second != 0);
}

// Scans base[from, end), which holds no Ctrl-Z; `cr` is the first carriage return in it (or
// `end`), or any offset before `from`. Every line that starts before `limit` is handed
// to `visit` as its records; a line still open at `end` stays in `carry` for the next block.
// Returns where it stopped: `end`, or the start of the first line at or after `limit`.
//
// The line feeds of each stretch of 1 KiB are listed first, 64 bytes at a time, and the lines
// are then visited in a loop of their own, so that finding a line's end costs few branches.
template <class Visit>
size_t scan_block(LineCarry* carry, const char* base, size_t from, size_t end, size_t cr,
                  size_t limit, Visit& visit) {
  size_t p = from;
  if (carry->in_line) {
    const size_t lf = find_byte(base, p, end, '\n');
    if (lf == end) {
      carry_bytes(carry, base + p, base + end, visit);
      return end;
    }
    carry_bytes(carry, base + p, base + lf + 1, visit);
    p = lf + 1;
  }
  if (p >= end || p >= limit) return p;
  // Carriage returns are rare: only a line that holds one is rebuilt.
  if (cr < p) cr = find_byte(base, p, end, '\r');
  constexpr size_t kStretch = 1024;
  size_t line_feeds[kStretch + 8];
  size_t at = p - p % 64;
  uint64_t mask = line_feeds_at(base, at, end) & (~uint64_t{0} << (p - at));
  for (;;) {
    int count = 0;
    const size_t stretch_end = at + kStretch;
    for (;;) {
      append_offsets(mask, at, line_feeds, &count);
      at += 64;
      if (at >= end || at >= stretch_end) break;
      mask = line_feeds_at(base, at, end);
    }
    for (int i = 0; i < count; ++i) {
      const size_t lf = line_feeds[i];
      if (lf < cr && lf - p < kRecordCapacity) {
        visit(base + p, static_cast<int>(lf - p + 1));
      } else {
        carry_bytes(carry, base + p, base + lf + 1, visit);
        if (cr < lf) cr = find_byte(base, lf + 1, end, '\r');
      }
      p = lf + 1;
      if (p >= limit) return p;
    }
    if (at >= end) break;
    mask = line_feeds_at(base, at, end);
  }
  if (p < end) carry_bytes(carry, base + p, base + end, visit);
  return end;
}

// Where a block's data ends (its first Ctrl-Z, or its size) and its first carriage return
// before that (or the end).
struct BlockMarks {
  size_t end;
  size_t cr;
};

inline BlockMarks mark_block(const char* base, size_t size) {
  const size_t end = find_byte(base, 0, size, kCtrlZ);
  return {end, find_byte(base, 0, end, '\r')};
}

constexpr size_t kDefaultBlockSize = size_t{256} << 10;
constexpr int64_t kPageSize = 4096;

// A block buffer for the scanners, aligned for fast copies from the page cache.
struct Block {
  explicit Block(size_t block_size)
      : size(block_size), data(new (std::align_val_t{kPageSize}) char[block_size]) {}
  ~Block() { ::operator delete[](data, std::align_val_t{kPageSize}); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  size_t size;
  char* data;
};

// Every record of a text held in memory.
template <class Visit>
void scan_memory(std::string_view text, Visit& visit) {
  LineCarry carry;
  const BlockMarks marks = mark_block(text.data(), text.size());
  scan_block(&carry, text.data(), 0, marks.end, marks.cr, SIZE_MAX, visit);
  finish_carry(&carry, visit);
}

// Every record of a stream, read front to back in blocks, up to its end, its first Ctrl-Z or a
// read error. `bytes_read`, when given, is advanced by every block read.
template <class Visit>
void scan_stream(DataSource* source, Visit& visit, size_t block_size = kDefaultBlockSize,
                 std::atomic<int64_t>* bytes_read = nullptr) {
  Block block(block_size);
  LineCarry carry;
  for (;;) {
    const ssize_t n = read_stream(source, block.data, block_size);
    if (n <= 0) break;
    if (bytes_read != nullptr) bytes_read->fetch_add(n, std::memory_order_relaxed);
    const BlockMarks marks = mark_block(block.data, static_cast<size_t>(n));
    const size_t z = marks.end;
    scan_block(&carry, block.data, 0, z, marks.cr, SIZE_MAX, visit);
    if (z < static_cast<size_t>(n)) break;
  }
  finish_carry(&carry, visit);
}

// A part of a regular file: the lines that start at offsets in [begin, limit).
struct ScanRange {
  int64_t begin = 0;
  int64_t limit = INT64_MAX;
};

// Scans the lines of one range of a regular file with pread. Returns true when the data ended
// inside it (the end of the file, a Ctrl-Z or a read error): no later range holds records then.
// `bytes_read`, when given, is advanced by the bytes of the range read so far, so that the
// ranges of a file add up to its size.
template <class Visit>
bool scan_range(const DataSource& source, const ScanRange& range, Visit& visit,
                size_t block_size = kDefaultBlockSize,
                std::atomic<int64_t>* bytes_read = nullptr) {
  Block block(block_size);
  // The bytes of [begin, limit) read so far are counted once each, whatever read them.
  int64_t counted = range.begin;
  const auto count_to = [&](int64_t to) {
    to = std::min(to, range.limit);
    if (bytes_read == nullptr || to <= counted) return;
    bytes_read->fetch_add(to - counted, std::memory_order_relaxed);
    counted = to;
  };
  int64_t offset = range.begin;
  if (offset > 0) {
    // The first line of the range starts just after the first line feed at or after begin - 1.
    offset -= 1;
    for (;;) {
      const ssize_t n = read_source_at(source, block.data, block_size, offset);
      if (n <= 0) return true;
      const size_t lf = find_byte(block.data, 0, static_cast<size_t>(n), '\n');
      if (lf < static_cast<size_t>(n)) {
        offset += static_cast<int64_t>(lf) + 1;
        break;
      }
      offset += n;
      count_to(offset);
    }
    count_to(offset);
  }
  LineCarry carry;
  // Reads start on a page boundary while the file hands out whole blocks: the page cache copies
  // several times faster into an aligned buffer from an aligned offset. After a short read they
  // start where the data stopped, since a file that hands out pieces may not give the same
  // bytes again from an earlier offset.
  bool align = block_size >= 2 * kPageSize;
  for (;;) {
    if (!carry.in_line && offset >= range.limit) return false;
    const int64_t aligned = align ? offset - offset % kPageSize : offset;
    const size_t skip = static_cast<size_t>(offset - aligned);
    const ssize_t n = read_source_at(source, block.data, block_size, aligned);
    if (n > 0 && n <= static_cast<ssize_t>(skip)) {
      align = false;
      continue;
    }
    // Only a read that gives nothing is the end of the data; an error ends it too.
    if (n <= 0) {
      finish_carry(&carry, visit);
      return true;
    }
    const size_t size = static_cast<size_t>(n);
    count_to(aligned + n);
    const BlockMarks marks = mark_block(block.data + skip, size - skip);
    const size_t z = skip + marks.end;
    const int64_t room = range.limit - aligned;
    const size_t limit = room <= 0                         ? 0
                         : room > static_cast<int64_t>(z) ? z
                                                           : static_cast<size_t>(room);
    const size_t stop = scan_block(&carry, block.data, skip, z, skip + marks.cr, limit, visit);
    // The lines from here on belong to the next range, and so does a Ctrl-Z among them.
    if (!carry.in_line && aligned + static_cast<int64_t>(stop) >= range.limit) return false;
    if (z < size) {
      finish_carry(&carry, visit);
      return true;
    }
    if (size < block_size) align = false;
    offset = aligned + n;
  }
}

}  // namespace keldo

#endif  // KELDO_BLOCK_SCAN_H_
