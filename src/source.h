// Data sources: where the records come from. A source is an open descriptor owned by whoever
// holds it and closed when dropped. A regular file has a size and is read in ranges with pread,
// on several threads; anything else (a pipe, a FIFO, a terminal, a device) is a stream, read
// front to back once.
//
// Every read here treats a short read as "read on from where it stopped": only a read that
// returns 0 is the end of the data. Files such as those of /proc report a size of 0 and hand
// out their bytes in pieces.
#ifndef KELDO_SOURCE_H_
#define KELDO_SOURCE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace keldo {

// One read(2) or pread(2), retried when interrupted: the bytes read (possibly fewer than asked
// for), 0 at the end, -1 on an error.
ssize_t read_block(int fd, char* buffer, size_t size);
ssize_t pread_block(int fd, char* buffer, size_t size, int64_t offset);

using ReadFunction = ssize_t (*)(int fd, char* buffer, size_t size);
using ReadAtFunction = ssize_t (*)(int fd, char* buffer, size_t size, int64_t offset);

struct DataSource {
  DataSource() = default;
  // Takes `descriptor` over and works out whether it is a regular file and its size.
  explicit DataSource(int descriptor);
  DataSource(DataSource&& other) noexcept
      : fd(std::exchange(other.fd, -1)),
        size(std::exchange(other.size, -1)),
        read(other.read),
        read_at(other.read_at) {}
  DataSource& operator=(DataSource&& other) noexcept;
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;
  ~DataSource();

  int fd = -1;        // -1: none
  int64_t size = -1;  // a regular file's size when it was taken over; -1: a stream
  // How its bytes are read: a stream front to back, a regular file at offsets. Tests put
  // readers that hand out short reads here.
  ReadFunction read = read_block;
  ReadAtFunction read_at = pread_block;
};

bool is_open(const DataSource& source);
bool is_regular_file(const DataSource& source);
void close_source(DataSource* source);

// Opens a text file for reading by name; a name without a directory part is taken from the
// current directory. Returns the descriptor, or -1 with errno set when it cannot be opened (a
// directory and a name holding a NUL character cannot be).
int open_text_file(const std::string& name);

// The size of `fd` when it is a regular file, else -1.
int64_t regular_file_size(int fd);

// The next bytes of a stream: up to `size` of them, 0 at the end of the data or on an error.
ssize_t read_stream(DataSource* source, char* buffer, size_t size);

// The bytes of a regular file at `offset`: up to `size` of them, 0 at the end, -1 on an error.
ssize_t read_source_at(const DataSource& source, char* buffer, size_t size, int64_t offset);

}  // namespace keldo

#endif  // KELDO_SOURCE_H_
