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
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The check of fixed-length runs has a version in 256-bit vectors, taken where the processor
// has them.
#define KELDO_AVX2_RUNS 1
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "records.h"
#include "source.h"

namespace keldo {

// The most characters of a whole line that a record keeps when the line has to be rebuilt: one
// past the last column any field may name, so that every field reads the same as from the
// whole line. Longer lines keep their first characters only.
constexpr int kLineCapacity = 32768;

// A line being rebuilt: carriage returns dropped, cut into records of 256 characters, or, for
// whole lines, kept whole up to kLineCapacity characters and its line feed.
struct LineCarry {
  explicit LineCarry(bool whole_lines = false)
      : whole(whole_lines), room(whole_lines ? new char[kLineCapacity + 1] : nullptr),
        text(whole_lines ? room.get() : piece) {}
  LineCarry(const LineCarry&) = delete;
  LineCarry& operator=(const LineCarry&) = delete;
  bool whole;  // records are whole lines
  int length = 0;
  bool in_line = false;  // a line has begun and its line feed not yet been met
  std::unique_ptr<char[]> room;  // a whole line's characters
  char piece[kRecordCapacity + 1];
  char* text;  // room, or piece
};

template <class Visit>
inline void carry_bytes(LineCarry* carry, const char* p, const char* end, Visit& visit) {
  carry->in_line = true;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '\r') continue;
    if (carry->whole) {
      if (c != '\n') {
        if (carry->length < kLineCapacity) carry->text[carry->length++] = c;
        continue;
      }
      carry->text[carry->length++] = c;
    } else {
      carry->text[carry->length++] = c;
      if (c != '\n' && carry->length < kRecordCapacity) continue;
    }
    visit(static_cast<const char*>(carry->text), carry->length);
    carry->length = 0;
    if (c == '\n') carry->in_line = false;
  }
}

// The end of the data: a line without a line feed is a record.
template <class Visit>
inline void finish_carry(LineCarry* carry, Visit& visit) {
  if (carry->length > 0) visit(static_cast<const char*>(carry->text), carry->length);
  carry->length = 0;
  carry->in_line = false;
}

// Hands each record on without its line feed: the records of whole lines. It holds the
// visitor itself, so that the visitor's state can stay in registers in the scanners' loops.
template <class Visit>
struct WithoutLineFeed {
  Visit visit;
  [[gnu::always_inline]] void operator()(const char* record, int length) {
    visit(record, length - (length > 0 && record[length - 1] == '\n'));
  }
  void finish() {
    if constexpr (requires { visit.finish(); }) visit.finish();
  }
};

// A record of a run of lines of one length, every one of which ends in a line feed: whole lines
// are handed on without it, unlooked at.
template <class Visit>
[[gnu::always_inline]] inline void visit_fixed(Visit& visit, const char* record, int length) {
  visit(record, length);
}
template <class Visit>
[[gnu::always_inline]] inline void visit_fixed(WithoutLineFeed<Visit>& lines, const char* record,
                                               int length) {
  lines.visit(record, length - 1);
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

// How many of the `size` bytes at p are `byte`; with `byte` 0, how many are control characters
// (below 0x20: line feeds, carriage returns, Ctrl-Z, NUL, tabs and the like). `size` is at most
// 4080, so that no byte of the vector sums overflows.
template <char kByte>
inline size_t count_bytes(const char* p, size_t size) {
  size_t found = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i byte = _mm_set1_epi8(kByte);
  const __m128i last_control = _mm_set1_epi8(0x1f);
  __m128i sums = _mm_setzero_si128();
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hits = kByte != 0 ? _mm_cmpeq_epi8(bytes, byte)
                                    : _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    sums = _mm_sub_epi8(sums, hits);
  }
  const __m128i halves = _mm_sad_epu8(sums, _mm_setzero_si128());
  found = static_cast<size_t>(_mm_cvtsi128_si32(halves)) +
          static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
#endif
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    found += kByte != 0 ? c == static_cast<unsigned char>(kByte) : c < 0x20;
  }
  return found;
}

// Whether the `count` lines of `length` bytes at p are the whole of p[0, count * length): each
// ends in a line feed, and the stretch holds no other, no carriage return and no Ctrl-Z.
// `count * length` is at most kFixedStretch.
inline bool lines_of_length(const char* p, size_t length, size_t count) {
  unsigned char missing = 0;
  for (size_t k = 1; k <= count; ++k)
    missing |= static_cast<unsigned char>(p[k * length - 1] ^ '\n');
  if (missing != 0) return false;
  const size_t size = count * length;
  // Mostly the line feeds are the only control characters; if not, each kind is counted.
  if (count_bytes<0>(p, size) == count) return true;
  return count_bytes<'\n'>(p, size) == count && count_bytes<'\r'>(p, size) == 0 &&
         count_bytes<kCtrlZ>(p, size) == 0;
}

// The end of a vector check of the `count` lines of `length` bytes at p, as lines_of_length
// tells: `found` control characters were counted among their first `checked` bytes, and the
// rest are counted here.
inline bool next_is_run(const char* p, int length, size_t count, size_t checked, size_t found) {
  const size_t size = count * static_cast<size_t>(length);
  for (size_t i = checked; i < size; ++i) found += static_cast<unsigned char>(p[i]) < 0x20;
  unsigned char missing = 0;
  for (size_t k = 1; k <= count; ++k)
    missing |= static_cast<unsigned char>(p[k * static_cast<size_t>(length) - 1] ^ '\n');
  if (missing != 0) return false;
  if (found == count) return true;
  return lines_of_length(p, static_cast<size_t>(length), count);
}

// The most bytes of lines checked at a time by scan_fixed: few enough that they are still in
// the first-level cache when they are visited.
constexpr size_t kFixedStretch = 4080;

// Visits `count` records of `length` characters each, one after the other from `first`: a
// loop of its own, so that the visitor's state stays in registers.
template <class Visit>
[[gnu::noinline]] void visit_run(const char* first, int length, size_t count, Visit& visit) {
  for (const char* record = first; count > 0; --count, record += length)
    visit_fixed(visit, record, length);
}

// Visits `count` records of `length` characters from `first`, as visit_run, and tells whether
// the next `next_count` lines at `next` are of that length too (lines_of_length). The next
// lines are checked 64 bytes for each record visited, so that the processor works on the check
// and on the counting side by side instead of one after the other.
template <class Visit>
[[gnu::noinline]] bool visit_run_checking_next(const char* first, int length, size_t count,
                                               const char* next, size_t next_count,
                                               Visit& visit) {
#if defined(__SSE2__)
  const size_t next_size = next_count * static_cast<size_t>(length);
  const size_t chunks = next_size / 64;
  const __m128i last_control = _mm_set1_epi8(0x1f);
  __m128i controls = _mm_setzero_si128();
  const auto check_chunk = [&](size_t chunk) {
    const char* at = next + 64 * chunk;
    __m128i hits = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
      hits = _mm_sub_epi8(hits, _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes));
    }
    controls = _mm_add_epi64(controls, _mm_sad_epu8(hits, _mm_setzero_si128()));
  };
  size_t chunk = 0;
  for (const char* record = first; count > 0; --count, record += length) {
    visit_fixed(visit, record, length);
    if (chunk < chunks) check_chunk(chunk++);
  }
  for (; chunk < chunks; ++chunk) check_chunk(chunk);
  const size_t found = static_cast<size_t>(_mm_cvtsi128_si32(controls)) +
                       static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(controls, 8)));
  return next_is_run(next, length, next_count, chunks * 64, found);
#else
  visit_run(first, length, count, visit);
  return lines_of_length(next, static_cast<size_t>(length), next_count);
#endif
}

#if defined(KELDO_AVX2_RUNS)
inline bool have_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// The control characters among the 64 bytes at p, each a 1 in the byte sums of the result.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i control_sums_avx2(const char* p) {
  const __m256i last_control = _mm256_set1_epi8(0x1f);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i hits =
      _mm256_add_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(low, last_control), low),
                      _mm256_cmpeq_epi8(_mm256_min_epu8(high, last_control), high));
  return _mm256_sad_epu8(_mm256_sub_epi8(_mm256_setzero_si256(), hits), _mm256_setzero_si256());
}

// visit_run_checking_next in 256-bit vectors.
template <class Visit>
[[gnu::noinline, gnu::target("avx2")]] bool visit_run_checking_next_avx2(
    const char* first, int length, size_t count, const char* next, size_t next_count,
    Visit& visit) {
  const size_t next_size = next_count * static_cast<size_t>(length);
  const size_t chunks = next_size / 64;
  __m256i controls = _mm256_setzero_si256();
  size_t chunk = 0;
  for (const char* record = first; count > 0; --count, record += length) {
    visit_fixed(visit, record, length);
    if (chunk < chunks) controls = _mm256_add_epi64(controls, control_sums_avx2(next + 64 * chunk++));
  }
  for (; chunk < chunks; ++chunk)
    controls = _mm256_add_epi64(controls, control_sums_avx2(next + 64 * chunk));
  const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(controls),
                                       _mm256_extracti128_si256(controls, 1));
  const size_t found =
      static_cast<size_t>(_mm_cvtsi128_si64(halves)) +
      static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
  return next_is_run(next, length, next_count, chunks * 64, found);
}
#endif

// Visits the runs of lines of one length from p, a line's start, in base[p, end): each run is
// checked a stretch at a time (line feeds only where its lines end, no carriage return, no
// Ctrl-Z) and its lines are then visited at fixed offsets, with no search for their ends; each
// stretch is checked while the one before it is visited. Lines that start at or after `limit`
// are left alone. Returns where it stopped, always a line's start: `limit` or past it, the last
// line of [p, end), or the first stretch whose lines are not all of one length.
template <class Visit>
size_t scan_fixed(const char* base, size_t p, size_t end, size_t limit, size_t longest,
                  Visit& visit) {
  while (p < limit && p < end) {
    const void* hit = std::memchr(base + p, '\n', std::min(end - p, longest));
    if (hit == nullptr) return p;
    const size_t length = static_cast<size_t>(static_cast<const char*>(hit) - (base + p)) + 1;
    const size_t stretch = kFixedStretch / length;
    size_t count = std::min(stretch, (end - p) / length);
    // The second line's end first: lines of varying length seldom pass it.
    if (count == 0 || (count > 1 && base[p + 2 * length - 1] != '\n') ||
        !lines_of_length(base + p, length, count))
      return p;
    // [p, p + count * length) holds lines of `length`.
    for (;;) {
      const int record_length = static_cast<int>(length);
      if (limit - p <= count * length) {
        const size_t before_limit = (limit - p + length - 1) / length;
        visit_run(base + p, record_length, before_limit, visit);
        return p + before_limit * length;
      }
      const size_t next = p + count * length;
      const size_t next_count = std::min(stretch, (end - next) / length);
      bool next_checked = false;
      if (next_count > 0) {
#if defined(KELDO_AVX2_RUNS)
        next_checked = have_avx2() ? visit_run_checking_next_avx2(base + p, record_length, count,
                                                                  base + next, next_count, visit)
                                   : visit_run_checking_next(base + p, record_length, count,
                                                             base + next, next_count, visit);
#else
        next_checked = visit_run_checking_next(base + p, record_length, count, base + next,
                                               next_count, visit);
#endif
      }
      if (next_count == 0) visit_run(base + p, record_length, count, visit);
      p = next;
      if (!next_checked) break;
      count = next_count;
    }
  }
  return p;
}

// Visits the lines of base[p, end) (p a line's start; `cr` the first carriage return at or
// after p, or `end`) by their line feeds, one stretch of 1 KiB at a time, up to the end of the
// first stretch that holds a line's end, the first line at or after `limit` or `end`, where a
// line still open stays in `carry`. Returns where it stopped; `cr` is kept up to date.
//
// The line feeds of a stretch are listed first, 64 bytes at a time, and the lines are then
// visited in a loop of their own, so that finding a line's end costs few branches.
template <class Visit>
size_t scan_lines(LineCarry* carry, const char* base, size_t p, size_t end, size_t* cr_at,
                  size_t limit, Visit& visit) {
  size_t cr = *cr_at;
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
      if (lf < cr && (carry->whole || lf - p < kRecordCapacity)) {
        visit(base + p, static_cast<int>(lf - p + 1));
      } else {
        carry_bytes(carry, base + p, base + lf + 1, visit);
        if (cr < lf) cr = find_byte(base, lf + 1, end, '\r');
      }
      p = lf + 1;
      if (p >= limit) break;
    }
    if (count > 0 || at >= end) break;
    mask = line_feeds_at(base, at, end);
  }
  *cr_at = cr;
  if (p >= limit || p >= end || at < end) return p;
  carry_bytes(carry, base + p, base + end, visit);
  return end;
}

// Where the scan of a block stopped, and whether the block holds a Ctrl-Z at or after `stop`
// (the data ends there, unless `stop` is at the block's limit and the Ctrl-Z is past it).
struct BlockStop {
  size_t stop;
  bool ended;
};

// Scans base[from, size), up to its first Ctrl-Z. Every line that starts before `limit` (at most
// `size`) is handed to `visit` as its records; a line still open at the end of the data stays
// in `carry` for the next block. `stop` is the block's end, its Ctrl-Z, or the start of the
// first line at or after `limit`.
//
// Runs of lines of one length, as fixed-column data mostly is, are visited by scan_fixed, which
// checks them for carriage returns and Ctrl-Z as it goes; only where it stops is the rest of
// the block searched for them, and the lines around the runs are visited by scan_lines.
template <class Visit>
BlockStop scan_block(LineCarry* carry, const char* base, size_t from, size_t size, size_t limit,
                     Visit& visit) {
  size_t p = from;
  if (carry->in_line) {
    const size_t lf = find_byte(base, p, size, '\n');
    const size_t z = find_byte(base, p, lf, kCtrlZ);
    if (z < lf) {
      carry_bytes(carry, base + p, base + z, visit);
      return {z, true};
    }
    if (lf == size) {
      carry_bytes(carry, base + p, base + size, visit);
      return {size, false};
    }
    carry_bytes(carry, base + p, base + lf + 1, visit);
    p = lf + 1;
  }
  if (p >= size || p >= limit) return {p, false};
  // A run's lines are whole records: at most 256 characters, or any that a stretch holds.
  const size_t longest = carry->whole ? kFixedStretch : size_t{kRecordCapacity};
  p = scan_fixed(base, p, size, limit, longest, visit);
  if (p >= size || p >= limit) return {p, false};
  // The rest of the block: where its data ends, and its first carriage return.
  const size_t end = find_byte(base, p, size, kCtrlZ);
  const BlockStop ended{end, end < size};
  size_t cr = find_byte(base, p, end, '\r');
  for (;;) {
    if (p >= end) return ended;
    if (p >= limit) return {p, ended.ended};
    p = scan_lines(carry, base, p, end, &cr, limit, visit);
    if (p >= end) return ended;
    if (p >= limit) return {p, ended.ended};
    p = scan_fixed(base, p, std::min(cr, end), limit, longest, visit);
  }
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

// Every record of a text held in memory. With `whole_lines`, a record is a whole line with its
// line feed (WithoutLineFeed hands it on without), else a piece of at most 256 characters.
template <class Visit>
void scan_memory(std::string_view text, Visit& visit, bool whole_lines = false) {
  LineCarry carry(whole_lines);
  scan_block(&carry, text.data(), 0, text.size(), SIZE_MAX, visit);
  finish_carry(&carry, visit);
}

// Every record of a stream, read front to back in blocks, up to its end or its first Ctrl-Z; a
// read error throws (read_stream). `bytes_read`, when given, is advanced by every block read.
// Returns true when the data ended at a Ctrl-Z.
template <class Visit>
bool scan_stream(DataSource* source, Visit& visit, size_t block_size = kDefaultBlockSize,
                 std::atomic<int64_t>* bytes_read = nullptr, bool whole_lines = false) {
  Block block(block_size);
  LineCarry carry(whole_lines);
  bool at_ctrl_z = false;
  for (;;) {
    const ssize_t n = read_stream(source, block.data, block_size);
    if (n <= 0) break;
    if (bytes_read != nullptr) bytes_read->fetch_add(n, std::memory_order_relaxed);
    const size_t size = static_cast<size_t>(n);
    if (scan_block(&carry, block.data, 0, size, size, visit).ended) {
      at_ctrl_z = true;
      break;
    }
  }
  finish_carry(&carry, visit);
  return at_ctrl_z;
}

// A part of a regular file: the lines that start at offsets in [begin, limit).
struct ScanRange {
  int64_t begin = 0;
  int64_t limit = INT64_MAX;
};

// Scans the lines of one range of a regular file with pread. Returns true when the data ended
// inside it (the end of the file or a Ctrl-Z; a read error throws): no later range holds any.
// `bytes_read`, when given, is advanced by the bytes of the range read so far, so that the
// ranges of a file add up to its size. `at_ctrl_z`, when given, is set when the data ended at a
// Ctrl-Z, and left alone otherwise.
template <class Visit>
bool scan_range(const DataSource& source, const ScanRange& range, Visit& visit,
                size_t block_size = kDefaultBlockSize,
                std::atomic<int64_t>* bytes_read = nullptr, bool* at_ctrl_z = nullptr,
                bool whole_lines = false) {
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
    // Lines are mostly short: a page is looked through first, whole blocks after it, since the
    // block that holds the line's start is read again below.
    offset -= 1;
    size_t look = std::min(block_size, static_cast<size_t>(kPageSize));
    for (;;) {
      const ssize_t n = read_source_at(source, block.data, look, offset);
      if (n <= 0) return true;
      const size_t lf = find_byte(block.data, 0, static_cast<size_t>(n), '\n');
      if (lf < static_cast<size_t>(n)) {
        offset += static_cast<int64_t>(lf) + 1;
        break;
      }
      offset += n;
      count_to(offset);
      look = block_size;
    }
    count_to(offset);
  }
  LineCarry carry(whole_lines);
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
    // Only a read that gives nothing is the end of the data (an error throws).
    if (n <= 0) {
      finish_carry(&carry, visit);
      return true;
    }
    const size_t size = static_cast<size_t>(n);
    count_to(aligned + n);
    const int64_t room = range.limit - aligned;
    const size_t limit = room <= 0                            ? 0
                         : room > static_cast<int64_t>(size) ? size
                                                              : static_cast<size_t>(room);
    const BlockStop scanned = scan_block(&carry, block.data, skip, size, limit, visit);
    // The lines from here on belong to the next range, and so does a Ctrl-Z among them.
    if (!carry.in_line && aligned + static_cast<int64_t>(scanned.stop) >= range.limit)
      return false;
    if (scanned.ended) {
      finish_carry(&carry, visit);
      if (at_ctrl_z != nullptr) *at_ctrl_z = true;
      return true;
    }
    if (size < block_size) align = false;
    offset = aligned + n;
  }
}

}  // namespace keldo

#endif  // KELDO_BLOCK_SCAN_H_
