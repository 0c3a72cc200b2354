// A shared library for LD_PRELOAD in the tests: reads of one file fail from a byte offset on,
// as reads of a failing disk do, or the file ends there, as one cut short does.
//
//   KELDO_FAULT_FILE  the file: its reads are those of the descriptors whose /proc/self/fd link
//                     ends with this ("big.dat"), or "pipe" for every pipe
//   KELDO_FAULT_AT    the byte offset: a read of a byte at or past it fails with EIO (a read
//                     that begins before it stops there)
//   KELDO_FAULT_END   when set, the file ends at the offset instead: such reads give 0
//
// read(2), pread(2) and pread64 are wrapped. A read's offset is its pread offset, the
// descriptor's own offset for read, or for a pipe the bytes read from it so far.
#undef _FORTIFY_SOURCE  // read is wrapped here, not inlined from the headers
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using ReadCall = ssize_t (*)(int, void*, size_t);
using ReadAtCall = ssize_t (*)(int, void*, size_t, off_t);

constexpr int kMostDescriptors = 4096;
int64_t g_piped[kMostDescriptors];  // bytes read from each pipe so far

bool is_faulty(int fd) {
  const char* file = std::getenv("KELDO_FAULT_FILE");
  if (file == nullptr || fd < 0 || fd >= kMostDescriptors) return false;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  if (std::strcmp(file, "pipe") == 0) return std::strncmp(target, "pipe:", 5) == 0;
  const size_t length = std::strlen(file);
  return static_cast<size_t>(n) >= length && std::strcmp(target + n - length, file) == 0;
}

int64_t fault_at() {
  const char* at = std::getenv("KELDO_FAULT_AT");
  return at != nullptr ? std::strtoll(at, nullptr, 10) : INT64_MAX;
}

// How many of `size` bytes at `offset` may be read: all of them, fewer, or none; -1 (errno
// set) for a read that fails.
ssize_t allowed(int64_t offset, size_t size) {
  const int64_t at = fault_at();
  if (offset < at)
    return static_cast<ssize_t>(std::min<int64_t>(static_cast<int64_t>(size), at - offset));
  if (std::getenv("KELDO_FAULT_END") != nullptr) return 0;
  errno = EIO;
  return -1;
}

template <class Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

ssize_t read_at(const char* name, int fd, void* buffer, size_t size, off_t offset) {
  static const ReadAtCall pread_call = next<ReadAtCall>("pread");
  static const ReadAtCall pread64_call = next<ReadAtCall>("pread64");
  const ReadAtCall call = std::strcmp(name, "pread") == 0 ? pread_call : pread64_call;
  if (size == 0 || !is_faulty(fd)) return call(fd, buffer, size, offset);
  const ssize_t room = allowed(offset, size);
  if (room <= 0) return room;
  return call(fd, buffer, static_cast<size_t>(room), offset);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const ReadCall call = next<ReadCall>("read");
  if (size == 0 || !is_faulty(fd)) return call(fd, buffer, size);
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  const bool piped = position < 0;
  const ssize_t room = allowed(piped ? g_piped[fd] : position, size);
  if (room <= 0) return room;
  const ssize_t n = call(fd, buffer, static_cast<size_t>(room));
  if (piped && n > 0) g_piped[fd] += n;
  return n;
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return read_at("pread", fd, buffer, size, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  return read_at("pread64", fd, buffer, size, offset);
}
