// Data records and field codes. A data file is text: every carriage return is dropped wherever
// it stands and is not counted as a column, a Ctrl-Z ends the data, and a line is cut into
// records of at most 256 characters, its line feed included when it fits. A last line without
// a line feed is a record too.
//
// `next_record` is the plain reference reader, a character at a time. The scanners below yield
// exactly the same records from large blocks, handing each record to a visitor as a pointer and
// a length into the block (or into a small carry buffer when the record had to be rebuilt,
// which happens only for lines with carriage returns, lines over 256 characters and lines that
// cross a block boundary). Regular files can be split into ranges scanned on several threads.
#ifndef KELDO_INPUT_H_
#define KELDO_INPUT_H_

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace keldo {

constexpr int kRecordCapacity = 256;  // characters of one record, line feed included
constexpr char kCtrlZ = 26;

// An open data file, owned by whoever holds it; closed when dropped.
struct DataFile {
  DataFile() = default;
  explicit DataFile(int descriptor) : fd(descriptor) {}
  DataFile(DataFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  DataFile& operator=(DataFile&& other) noexcept;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  ~DataFile();
  int fd = -1;  // -1: none
};
void close_data_file(DataFile* file);

// Opens a text file for reading by name; a name without a directory part is taken from the
// current directory. Returns the descriptor, or -1 when it cannot be opened (a directory and a
// name holding a NUL character cannot be).
int open_text_file(const std::string& name);

// White space for the decimal reading: space, tab, line feed, vertical tab, form feed, return.
inline bool is_decimal_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads text[0..length) as a decimal integer: leading white space skipped, one optional sign
// directly before the digits, digits up to the first other character; no digits give 0. The
// number is reduced modulo 65536 into -32768..32767.
[[gnu::always_inline]] inline int16_t read_decimal(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && is_decimal_space(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < length && static_cast<unsigned char>(text[i] - '0') < 10; ++i)
    value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFFu;
  if (negative) value = (0x10000u - value) & 0xFFFFu;
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// The code of columns first..last (0-based, inclusive, first >= 0) of a record of `length`
// characters: -1 for a blank one- or two-column field, else the field's text read by
// `read_decimal`. Columns at or past the record's end are not part of the field.
[[gnu::always_inline]] inline int16_t field_code(const char* record, int length, int first, int last) {
  // A field that starts at or past the record's end has no text and reads as 0.
  if (last < first || first >= length) return 0;
  const char* text = record + first;
  const int size = (last < length ? last + 1 : length) - first;
  // Only one- and two-column fields can be blank.
  if (first == last) {
    if (text[0] == ' ') return -1;
  } else if (last == first + 1) {
    if (size == 2 && text[0] == ' ' && text[1] == ' ') return -1;
  }
  return read_decimal(text, static_cast<size_t>(size));
}

// Reads one variable's field from records, as field_code does, through a table of every code
// when the field is one or two columns wide and lies wholly inside the record (then its code
// depends on its characters alone).
struct FieldReader {
  int first = 0;
  int last = 0;
  const int16_t* table = nullptr;  // by the field's characters; nullptr: always field_code
};

// A reader for columns first..last; `storage` keeps its table (256 entries for one column,
// 65536 for two) and must outlive it.
FieldReader make_field_reader(int first, int last, std::vector<int16_t>* storage);

[[gnu::always_inline]] inline int16_t read_field(const FieldReader& field, const char* record, int length) {
  if (field.table != nullptr && field.last < length) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(record) + field.first;
    return field.table[field.first == field.last ? at[0] : (at[0] << 8 | at[1])];
  }
  return field_code(record, length, field.first, field.last);
}

// The current record of the reference reader.
struct RecordBuffer {
  char text[kRecordCapacity + 1];  // zero-terminated; may hold NUL characters of its own
  int length = 0;                  // characters before the terminator
};

// Where the reference reader takes its bytes from: a memory text or a file descriptor.
struct TextSource {
  int fd = -1;
  const char* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  bool ended = false;
  std::vector<char> buffer;  // for a descriptor
};
TextSource memory_source(std::string_view text);
TextSource descriptor_source(int fd);

// Reads the next record into `record`. Returns false, without reading, once the data has ended.
bool next_record(TextSource* source, RecordBuffer* record);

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

// A block buffer for the scanners, aligned for fast copies from the page cache.
struct Block {
  explicit Block(size_t block_size)
      : size(block_size), data(new (std::align_val_t{4096}) char[block_size]) {}
  ~Block() { ::operator delete[](data, std::align_val_t{4096}); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  size_t size;
  char* data;
};

// Reads up to `size` bytes; retries when interrupted. Returns 0 at the end, -1 on an error.
ssize_t read_block(int fd, char* buffer, size_t size);
ssize_t pread_block(int fd, char* buffer, size_t size, int64_t offset);

constexpr size_t kDefaultBlockSize = size_t{256} << 10;
constexpr int64_t kPageSize = 4096;

// Every record of a text held in memory.
template <class Visit>
void scan_memory(std::string_view text, Visit& visit) {
  LineCarry carry;
  const BlockMarks marks = mark_block(text.data(), text.size());
  scan_block(&carry, text.data(), 0, marks.end, marks.cr, SIZE_MAX, visit);
  finish_carry(&carry, visit);
}

// Every record of a stream, read front to back in blocks. A read error ends the data.
// `bytes_read`, when given, is advanced by every block read.
template <class Visit>
void scan_stream(int fd, Visit& visit, size_t block_size = kDefaultBlockSize,
                 std::atomic<int64_t>* bytes_read = nullptr) {
  Block block(block_size);
  LineCarry carry;
  for (;;) {
    const ssize_t n = read_block(fd, block.data, block_size);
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

// Scans the lines of one range with pread. Returns true when the data ended inside it (the end
// of the file, a Ctrl-Z or a read error): no later range holds records then. `bytes_read`, when
// given, is advanced by the bytes of the range read so far, so that the ranges of a file add up
// to its size.
template <class Visit>
bool scan_range(int fd, const ScanRange& range, Visit& visit,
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
      const ssize_t n = pread_block(fd, block.data, block_size, offset);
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
  for (;;) {
    if (!carry.in_line && offset >= range.limit) return false;
    // Reads start on a page boundary: the page cache copies several times faster into an
    // aligned buffer from an aligned offset. The bytes before `offset` are skipped.
    const int64_t aligned = block_size >= 2 * kPageSize ? offset - offset % kPageSize : offset;
    const size_t skip = static_cast<size_t>(offset - aligned);
    const ssize_t n = pread_block(fd, block.data, block_size, aligned);
    if (n <= static_cast<ssize_t>(skip)) {
      finish_carry(&carry, visit);
      return true;
    }
    const size_t size = static_cast<size_t>(n);
    count_to(aligned + n);
    const BlockMarks marks = mark_block(block.data + skip, size - skip);
    const size_t z = skip + marks.end;
    const int64_t room = range.limit - aligned;
    const size_t limit = room <= 0                            ? 0
                         : room > static_cast<int64_t>(z) ? z
                                                              : static_cast<size_t>(room);
    const size_t stop = scan_block(&carry, block.data, skip, z, skip + marks.cr, limit, visit);
    // The lines from here on belong to the next range, and so does a Ctrl-Z among them.
    if (!carry.in_line && aligned + static_cast<int64_t>(stop) >= range.limit) return false;
    if (z < size) {
      finish_carry(&carry, visit);
      return true;
    }
    offset = aligned + n;
  }
}

// At most this many threads scan one file: each holds a block buffer and its own tables, and
// memory must stay small on machines with very many processors.
constexpr int kMaxScanThreads = 64;

// The progress line of a long scan, drawn on a terminal.
struct ProgressSettings {
  int fd = -1;                   // the terminal; -1: no progress line
  bool starts_mid_line = false;  // the terminal's cursor stands after other text
  int delay_ms = 1000;           // a scan shorter than this shows nothing
  int interval_ms = 250;         // between updates
};

struct ScanOptions {
  int threads = 0;                           // 0: the processors this process may run on
  int64_t min_range_bytes = int64_t{8} << 20;  // smaller files are scanned on one thread
  size_t block_size = kDefaultBlockSize;
  ProgressSettings progress;
};

// The progress text for `bytes` read of `total` (-1: a stream of unknown size) in `seconds`:
// "keldo: 1.5 GiB of 4.0 GiB read (37%), 812.3 MiB/s", or "keldo: 1.5 GiB read, ..." for a
// stream.
std::string progress_text(int64_t bytes, int64_t total, double seconds);

// Shows the progress of one scan while it lives: once the scan has run for the delay, a thread
// redraws one line on the terminal at every interval from `bytes_read`. The line is erased when
// the scan ends, before anything else is written. Without a terminal it does nothing.
class ProgressLine {
 public:
  ProgressLine(const ProgressSettings& settings, int64_t total);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // What the scanners advance; nullptr when no line is shown.
  std::atomic<int64_t>* counter() { return thread_.joinable() ? &bytes_read_ : nullptr; }

 private:
  void run();
  void draw(std::string_view text);
  void write_terminal(std::string_view text);

  ProgressSettings settings_;
  int64_t total_;
  std::atomic<int64_t> bytes_read_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // under mutex_
  std::thread thread_;  // none without a terminal, or when no thread could be had
  size_t width_ = 0;     // characters of the widest line drawn; 0 until one is
};

// The size of `fd` when it is a regular file, else -1.
int64_t regular_file_size(int fd);

// The number of processors this process may run on (at least 1).
int available_processors();

// How to scan `fd`: ranges of a regular file, one per thread (a single range for a small file),
// or no range at all for a pipe, FIFO or other stream, which is scanned with `scan_stream`.
std::vector<ScanRange> plan_scan(int fd, const ScanOptions& options);

// Runs task(0) .. task(count - 1), each on a thread of its own where threads can be had. An
// exception thrown by a task is rethrown here after every thread has been joined.
void run_parallel(int count, const std::function<void(int)>& task);

}  // namespace keldo

#endif  // KELDO_INPUT_H_
