#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace keldo {

DataSource::DataSource(int descriptor) : fd(descriptor), size(regular_file_size(descriptor)) {}

DataSource& DataSource::operator=(DataSource&& other) noexcept {
  if (this != &other) {
    close_source(this);
    fd = std::exchange(other.fd, -1);
    size = std::exchange(other.size, -1);
    read = other.read;
    read_at = other.read_at;
  }
  return *this;
}

DataSource::~DataSource() { close_source(this); }

bool is_open(const DataSource& source) { return source.fd >= 0; }

bool is_regular_file(const DataSource& source) { return source.size >= 0; }

void close_source(DataSource* source) {
  if (source->fd >= 0) ::close(source->fd);
  source->fd = -1;
  source->size = -1;
}

int open_text_file(const std::string& name) {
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

ssize_t read_stream(DataSource* source, char* buffer, size_t size) {
  // A read error ends the data, as the end of the file does.
  const ssize_t n = source->read(source->fd, buffer, size);
  return n < 0 ? 0 : n;
}

ssize_t read_source_at(const DataSource& source, char* buffer, size_t size, int64_t offset) {
  return source.read_at(source.fd, buffer, size, offset);
}

}  // namespace keldo
