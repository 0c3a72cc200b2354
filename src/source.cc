/*
 * Owns an input descriptor and reads it in one of two ways: an uncompressed regular file keeps its
 * size and can be read at offsets by read_source_at, while other data goes front to back through
 * read_stream. detect_compression has to run before the first read_stream, because it either
 * installs a decompressor or, for a plain stream, leaves the bytes it consumed in `head`. Sources
 * move but do not copy, so a single object closes the descriptor.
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

namespace keldo {

DataSource::DataSource() = default;

DataSource::DataSource(int descriptor) : fd(descriptor), size(regular_file_size(descriptor)) {}

DataSource::DataSource(int descriptor, std::string file_name) : DataSource(descriptor) {
  name = std::move(file_name);
}

// The member defaults have already set fd to -1, so the assignment finds nothing to close here.
DataSource::DataSource(DataSource&& other) noexcept { *this = std::move(other); }

DataSource& DataSource::operator=(DataSource&& other) noexcept {
  if (this != &other) {
    close_source(this);
    // Leaving -1 behind keeps the destructor of `other` from closing the descriptor that now
    // belongs here.
    fd = std::exchange(other.fd, -1);
    size = std::exchange(other.size, -1);
    read = other.read;
    read_at = other.read_at;
    name = std::move(other.name);
    decompressor = std::move(other.decompressor);
    compressed_size = std::exchange(other.compressed_size, -1);
    decode_ahead = other.decode_ahead;
    told = std::exchange(other.told, false);
    head = std::move(other.head);
    head_at = std::exchange(other.head_at, 0);
    ended = std::exchange(other.ended, false);
    progress = std::exchange(other.progress, nullptr);
  }
  return *this;
}

DataSource::~DataSource() { close_source(this); }

bool is_open(const DataSource& source) { return source.fd >= 0; }

bool is_regular_file(const DataSource& source) { return source.size >= 0; }

void close_source(DataSource* source) {
  // The decoder reads the descriptor on a thread of its own: it goes first.
  source->decompressor.reset();
  if (source->fd >= 0) ::close(source->fd);
  // With fd at -1 a second call, such as the destructor's after an explicit close, closes nothing.
  source->fd = -1;
  source->size = -1;
  source->compressed_size = -1;
  source->told = false;
  source->head.clear();
  source->head_at = 0;
  source->ended = false;
}

int open_text_file(const std::string& name) {
  // c_str() would end at the NUL, and a file with the shorter name could be opened instead.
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
  // Opening a directory with O_RDONLY succeeds, so it is turned away here. The error is saved
  // first because close may change errno.
  if (!stated || S_ISDIR(st.st_mode)) {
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

void detect_compression(DataSource* source) {
  if (source->told || source->fd < 0) return;
  // Set before reading, so that a second call cannot take further bytes from a stream and
  // overwrite `head`.
  source->told = true;
  // Only as many bytes as it takes to tell: a text's first byte mostly does.
  char head[kMagicBytes];
  size_t have = 0;
  const bool regular = is_regular_file(*source);
  do {
    const ssize_t n =
        regular ? source->read_at(source->fd, head + have, kMagicBytes - have,
                                  static_cast<int64_t>(have))
                : source->read(source->fd, head + have, kMagicBytes - have);
    if (n <= 0) {
      // Remembered so that read_stream does not read again after the end, which on a terminal
      // could wait for more input. A regular file needs no such mark.
      source->ended = !regular;
      break;
    }
    have += static_cast<size_t>(n);
  } while (have < kMagicBytes && needs_more_to_tell(std::string_view(head, have)));
  const Compression compression = compression_of(std::string_view(head, have));
  if (compression == Compression::kNone) {
    // pread leaves the file position alone, so only a stream has bytes to give back.
    if (!regular) source->head.assign(head, have);
    return;
  }
  CompressedInput input;
  input.name = source->name;
  input.fd = source->fd;
  input.read = source->read;
  input.read_at = source->read_at;
  input.regular_file = regular;
  if (!regular) input.head.assign(head, have);
  input.decode_ahead = source->decode_ahead;
  source->decompressor = std::make_unique<Decompressor>(compression, std::move(input));
  source->compressed_size = source->size;
  // From here is_regular_file is false, which is why the size is copied to compressed_size first.
  source->size = -1;
}

bool is_compressed(const DataSource& source) { return source.decompressor != nullptr; }

ssize_t read_stream(DataSource* source, char* buffer, size_t size) {
  if (source->decompressor != nullptr) {
    const size_t n = source->decompressor->read(buffer, size);
    if (source->progress != nullptr)
      source->progress->fetch_add(source->decompressor->take_compressed_count(),
                                  std::memory_order_relaxed);
    return static_cast<ssize_t>(n);
  }
  // Kept bytes come out before any new read and are not topped up from the descriptor: with 3 kept
  // and a size of 2, calls return 2, then 1, and the next one reads.
  if (source->head_at < source->head.size()) {
    const size_t n = std::min(size, source->head.size() - source->head_at);
    std::memcpy(buffer, source->head.data() + source->head_at, n);
    source->head_at += n;
    return static_cast<ssize_t>(n);
  }
  if (source->ended) return 0;
  // A read error ends the data, as the end of the file does.
  const ssize_t n = source->read(source->fd, buffer, size);
  return n < 0 ? 0 : n;
}

void finish_compressed(DataSource* source) {
  if (source->decompressor == nullptr) return;
  constexpr size_t kBlock = size_t{256} << 10;
  std::unique_ptr<char[]> rest(new char[kBlock]);
  // The text is discarded. Going through read_stream keeps the progress count moving.
  while (read_stream(source, rest.get(), kBlock) > 0) {
  }
}

ssize_t read_source_at(const DataSource& source, char* buffer, size_t size, int64_t offset) {
  return source.read_at(source.fd, buffer, size, offset);
}

}  // namespace keldo
