/*
 * Turns an open descriptor into bytes for a scan, by one of two paths. A regular file stays
 * stateless and is read at offsets through read_source_at, while a stream goes through
 * read_stream, which hands out decoded text, or else the bytes kept from detection and then the
 * descriptor. The sign of `size` picks the path, so detect_compression moves a compressed file to
 * the stream path by setting it to -1. Adjusting the start comes before detection, and detection
 * before the first read. Read failures surface as exceptions from the checked readers.
 */
#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "decompress.h"
#include "fatal.h"
#include "records.h"

namespace keldo {

// Defined here, not in the header, because destroying the unique_ptr member needs the complete
// Decompressor type, which the header only declares.
DataSource::DataSource() = default;

DataSource::DataSource(int descriptor) : fd(descriptor), size(regular_file_size(descriptor)) {}

DataSource::DataSource(int descriptor, std::string file_name) : DataSource(descriptor) {
  name = std::move(file_name);
}

// The member initializers have already set fd to -1, so the close_source inside the assignment
// finds nothing to close.
DataSource::DataSource(DataSource&& other) noexcept { *this = std::move(other); }

DataSource& DataSource::operator=(DataSource&& other) noexcept {
  if (this != &other) {
    close_source(this);
    // Leaving -1 behind keeps the other object's destructor from closing the descriptor that now
    // belongs here.
    fd = std::exchange(other.fd, -1);
    size = std::exchange(other.size, -1);
    start = std::exchange(other.start, 0);
    read = other.read;
    read_at = other.read_at;
    name = std::move(other.name);
    decompressor = std::move(other.decompressor);
    compressed_size = std::exchange(other.compressed_size, -1);
    decode_ahead = other.decode_ahead;
    index_dir = std::move(other.index_dir);
    warn = std::move(other.warn);
    told = std::exchange(other.told, false);
    head = std::move(other.head);
    head_at = std::exchange(other.head_at, 0);
    ended = std::exchange(other.ended, false);
    progress = std::exchange(other.progress, nullptr);
    records_told = std::exchange(other.records_told, false);
    has_records = std::exchange(other.has_records, false);
  }
  return *this;
}

DataSource::~DataSource() { close_source(this); }

void start_at_current_offset(DataSource* source) {
  if (!is_regular_file(*source) || source->told) return;
  const off_t at = ::lseek(source->fd, 0, SEEK_CUR);
  // Covers both a failed lseek (-1) and a descriptor still at the beginning; either way the whole
  // file is used.
  if (at <= 0) return;
  source->start = at;
  // A 100-byte file standing at 30 gets start 30 and size 70. Standing at 130 it gets size 0,
  // since a negative size would mark it as a stream. Each call subtracts again, so call this once
  // per source.
  source->size = std::max<int64_t>(0, source->size - at);
}

bool is_open(const DataSource& source) { return source.fd >= 0; }

bool is_regular_file(const DataSource& source) { return source.size >= 0; }

void close_source(DataSource* source) {
  // The decoder reads the descriptor on a thread of its own: it goes first.
  source->decompressor.reset();
  if (source->fd >= 0) ::close(source->fd);
  source->fd = -1;
  source->size = -1;
  source->start = 0;
  source->compressed_size = -1;
  source->told = false;
  source->head.clear();
  source->head_at = 0;
  source->ended = false;
  source->records_told = false;
  source->has_records = false;
}

int open_text_file(const std::string& name) {
  // c_str() would end at the NUL, so "a\0b" would open the file "a" instead of failing.
  if (name.find('\0') != std::string::npos) {
    errno = ENOENT;
    return -1;
  }
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  const bool stated = ::fstat(fd, &st) == 0;
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (!stated || S_ISDIR(st.st_mode)) {
    // Saved before close, which may overwrite errno.
    const int error = stated ? EISDIR : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int64_t regular_file_size(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

ssize_t read_block(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t pread_block(int fd, char* buffer, size_t size, int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

size_t read_checked(ReadFunction read, int fd, char* buffer, size_t size, std::string_view name) {
  const ssize_t n = read(fd, buffer, size);
  // A reader that fails without saying why is taken as a failing device.
  if (n < 0) throw cannot_read_file(name, errno != 0 ? errno : EIO);
  return static_cast<size_t>(n);
}

size_t read_checked_at(ReadAtFunction read_at, int fd, char* buffer, size_t size, int64_t offset,
                       int64_t end, std::string_view name) {
  const ssize_t n = read_at(fd, buffer, size, offset);
  if (n < 0) throw cannot_read_file(name, errno != 0 ? errno : EIO);
  // Its end before the size it had: the file was cut short, and what it held there is lost.
  if (n == 0 && size > 0 && offset < end) throw file_changed_while_read(name);
  return static_cast<size_t>(n);
}

void detect_compression(DataSource* source) {
  if (source->told || source->fd < 0) return;
  source->told = true;
  // Only as many bytes as it takes to tell: a text's first byte mostly does.
  char head[kMagicBytes];
  size_t have = 0;
  const bool regular = is_regular_file(*source);
  // Short reads are gathered until the bytes settle the question, kMagicBytes are held, or the
  // data ends.
  do {
    const ssize_t n =
        regular
            ? read_source_at(*source, head + have, kMagicBytes - have, static_cast<int64_t>(have))
            : static_cast<ssize_t>(read_checked(source->read, source->fd, head + have,
                                                kMagicBytes - have, source->name));
    // Both readers throw on failure, so this is the end of the data. For a stream it is
    // remembered, so that next_text does not read the descriptor again after its end.
    if (n <= 0) {
      source->ended = !regular;
      break;
    }
    have += static_cast<size_t>(n);
  } while (have < kMagicBytes && needs_more_to_tell(std::string_view(head, have)));
  const Compression compression = compression_of(std::string_view(head, have));
  if (compression == Compression::kNone) {
    // A regular file needs no copy: reading at offsets consumed nothing, and the scan fetches
    // these bytes again.
    if (!regular) source->head.assign(head, have);
    return;
  }
  CompressedInput input;
  input.name = source->name;
  input.fd = source->fd;
  input.read = source->read;
  input.read_at = source->read_at;
  input.regular_file = regular;
  if (regular) {
    // The decoder gets absolute file offsets: start 30 and size 70 become the range 30 to 100.
    input.start = source->start;
    input.end = source->start + source->size;
  }
  if (!regular) input.head.assign(head, have);
  input.decode_ahead = source->decode_ahead;
  input.index_dir = source->index_dir;
  input.warn = source->warn;
  source->decompressor = std::make_unique<Decompressor>(compression, std::move(input));
  source->compressed_size = source->size;
  // From here is_regular_file is false, which sends holds_records to the flags set by read_stream.
  // The file's size survives in compressed_size, which restart_compressed needs; for a stream that
  // stays -1.
  source->size = -1;
}

void restart_compressed(DataSource* source) {
  // A compressed stream has compressed_size -1 and is left alone, as its bytes cannot be read a
  // second time.
  if (source->decompressor == nullptr || source->compressed_size < 0) return;
  source->decompressor.reset();
  // Size and flags must be restored before detecting again: with `told` still set detection would
  // return at once, and with size -1 it would read the file as a stream.
  source->size = source->compressed_size;
  source->told = source->records_told = source->has_records = false;
  detect_compression(source);
}

bool is_compressed(const DataSource& source) { return source.decompressor != nullptr; }

namespace {

// The next bytes of a stream's text, as read_stream hands them out.
size_t next_text(DataSource* source, char* buffer, size_t size) {
  if (source->decompressor != nullptr) {
    const size_t n = source->decompressor->read(buffer, size);
    // The counter is added to, not set, so each call must contribute only what is new. Relaxed
    // order is enough for a bare count that publishes no other data.
    if (source->progress != nullptr)
      source->progress->fetch_add(source->decompressor->take_compressed_count(),
                                  std::memory_order_relaxed);
    return n;
  }
  // Kept bytes go out before the descriptor is touched again, or the text would lose its
  // beginning. With 2 bytes kept, a request for 4096 returns just 2 and the next call reads on.
  if (source->head_at < source->head.size()) {
    const size_t n = std::min(size, source->head.size() - source->head_at);
    std::memcpy(buffer, source->head.data() + source->head_at, n);
    source->head_at += n;
    return n;
  }
  if (source->ended) return 0;
  return read_checked(source->read, source->fd, buffer, size, source->name);
}

// Whether text[0, size) tells that the data holds a record; -1 when it is all carriage returns.
int tells_records(const char* text, size_t size) {
  // The first byte that is not a carriage return decides: "\r\rA" gives 1, "\r" then Ctrl-Z gives
  // 0, and "\r\r" or an empty block gives -1, leaving the answer to the next block.
  for (size_t i = 0; i < size; ++i)
    if (text[i] != '\r') return text[i] != kCtrlZ;
  return -1;
}

}  // namespace

ssize_t read_stream(DataSource* source, char* buffer, size_t size) {
  const size_t n = next_text(source, buffer, size);
  // Once decided, later blocks are not looked at, so a Ctrl-Z after the first record changes
  // nothing. An empty read leaves it undecided, and has_records stays false.
  if (!source->records_told) {
    const int told = tells_records(buffer, n);
    source->records_told = told >= 0;
    source->has_records = told > 0;
  }
  return static_cast<ssize_t>(n);
}

void decode_on_threads(DataSource* source, int threads, int64_t piece_bytes) {
  if (source->decompressor != nullptr) source->decompressor->set_threads(threads, piece_bytes);
}

void finish_compressed(DataSource* source) {
  if (source->decompressor == nullptr) return;
  constexpr size_t kBlock = size_t{256} << 10;
  // Plain new leaves the block uninitialised, where make_unique would zero all 256 KiB first.
  std::unique_ptr<char[]> rest(new char[kBlock]);
  // The text is thrown away; the loop ends at the 0 that marks the end, or by the exception a
  // fault raises.
  while (read_stream(source, rest.get(), kBlock) > 0) {
  }
}

ssize_t read_source_at(const DataSource& source, char* buffer, size_t size, int64_t offset) {
  // Both the offset and the end are shifted by `start`, so with start 30 and size 70, offset 10
  // reads at 40 and the file must reach 100.
  return static_cast<ssize_t>(read_checked_at(source.read_at, source.fd, buffer, size,
                                              source.start + offset, source.start + source.size,
                                              source.name));
}

bool holds_records(const DataSource& source) {
  if (!is_regular_file(source)) return source.has_records;
  char block[4096];
  // One block usually decides. Only a block of nothing but carriage returns moves on, by the count
  // actually read, so a short read skips no bytes.
  for (int64_t at = 0;;) {
    const ssize_t n = read_source_at(source, block, sizeof block, at);
    if (n == 0) return false;
    const int told = tells_records(block, static_cast<size_t>(n));
    if (told >= 0) return told > 0;
    at += n;
  }
}

}  // namespace keldo
