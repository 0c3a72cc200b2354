// Data sources: where the records come from. A source is an open descriptor owned by whoever
// holds it and closed when dropped. A regular file has a size and is read in ranges with pread,
// on several threads; anything else (a pipe, a FIFO, a terminal, a device) is a stream, read
// front to back once.
//
// Every read here treats a short read as "read on from where it stopped": only a read that
// returns 0 is the end of the data. Files such as those of /proc report a size of 0 and hand
// out their bytes in pieces. A read that fails (EINTR aside, which is retried) throws
// FatalError naming the source, and so does a regular file that ends before the size it had
// when it was taken over: neither ever ends the data as if it were its end.
#ifndef KELDO_SOURCE_H_
#define KELDO_SOURCE_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace keldo {

// One read(2) or pread(2), retried when interrupted: the bytes read (possibly fewer than asked
// for), 0 at the end, -1 on an error.
ssize_t read_block(int fd, char* buffer, size_t size);
ssize_t pread_block(int fd, char* buffer, size_t size, int64_t offset);

using ReadFunction = ssize_t (*)(int fd, char* buffer, size_t size);
using ReadAtFunction = ssize_t (*)(int fd, char* buffer, size_t size, int64_t offset);

// One read of the stream `fd` through `read`: the bytes read, 0 at its end. Throws
// cannot_read_file(name) when the read fails.
size_t read_checked(ReadFunction read, int fd, char* buffer, size_t size,
                    std::string_view name);
// One read through `read_at` at `offset` of the regular file `fd`, which reached `end` when it
// was taken over (-1: not known): the bytes read, 0 at its end. Throws cannot_read_file(name)
// when the read fails, and file_changed_while_read(name) when the file ends before `end`.
size_t read_checked_at(ReadAtFunction read_at, int fd, char* buffer, size_t size,
                       int64_t offset, int64_t end, std::string_view name);

class Decompressor;  // decompress.h

struct DataSource {
  DataSource();
  // Takes `descriptor` over and works out whether it is a regular file and its size. Nothing is
  // read: whether the data is compressed is told when its scan begins (detect_compression).
  explicit DataSource(int descriptor);
  // The same for the data file called `name`, as given: messages about its data show it.
  DataSource(int descriptor, std::string name);
  DataSource(DataSource&& other) noexcept;
  DataSource& operator=(DataSource&& other) noexcept;
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;
  ~DataSource();

  int fd = -1;        // -1: none
  int64_t size = -1;  // a regular file's size when it was taken over, from `start` on; -1: a
                      // stream (compressed data is one, once told)
  // Where a regular file's data begins (start_at_current_offset): every offset of the source
  // counts from here.
  int64_t start = 0;
  // How its bytes are read: a stream front to back, a regular file at offsets. Tests put
  // readers that hand out short reads here.
  ReadFunction read = read_block;
  ReadAtFunction read_at = pread_block;
  std::string name;  // as given, for messages; may be empty

  // Compressed data, once told: decoded by read_stream.
  std::unique_ptr<Decompressor> decompressor;  // nullptr: the bytes are the text
  int64_t compressed_size = -1;  // a compressed regular file's size: the progress line's total
  bool decode_ahead = true;      // false: decoded on the scanning thread (tests compare both)
  // Compressed data: where the restart points of a gzip file are kept, and where a warning
  // goes (CompressedInput's index_dir and warn).
  std::string index_dir;
  std::function<void(const std::string&)> warn;
  bool told = false;             // detect_compression has looked at its first bytes
  // A stream's first bytes, read to tell that it is a text, handed out again by read_stream;
  // `ended`: the stream ended among them.
  std::string head;
  size_t head_at = 0;
  bool ended = false;
  // While a scan shows a progress line: what the compressed bytes read are added to.
  std::atomic<int64_t>* progress = nullptr;
  // A stream's text as read_stream handed it out: whether its first byte that is not a
  // carriage return has been met (`records_told`), and whether it was one other than Ctrl-Z.
  bool records_told = false;
  bool has_records = false;
};

// Makes a regular file's data begin where its descriptor stands, as cat reads standard input
// that a shell has read a part of already; its size is then what lies after. Does nothing for
// a stream, nor once the compression has been told.
void start_at_current_offset(DataSource* source);

bool is_open(const DataSource& source);
bool is_regular_file(const DataSource& source);
// Closes the descriptor and drops what was read of it, a decoder's thread stopped first.
void close_source(DataSource* source);

// Opens a text file for reading by name; a name without a directory part is taken from the
// current directory. Returns the descriptor, or -1 with errno set when it cannot be opened (a
// directory and a name holding a NUL character cannot be).
int open_text_file(const std::string& name);

// The size of `fd` when it is a regular file, else -1.
int64_t regular_file_size(int fd);

// Tells, once, whether `source` holds compressed data, by the magic number of its first bytes
// (read with read_at from offset 0 for a regular file; a stream's are kept for read_stream). A
// compressed source becomes a stream of its text, never split into ranges. Call it when the
// scan begins, not at open: a parameter file may name several data files in turn, and a FIFO's
// first read waits for its writer.
void detect_compression(DataSource* source);

// Makes a compressed regular file be decoded again from its start by a decoder of its own, as
// though it had not been read: after a decode side by side that stopped short.
void restart_compressed(DataSource* source);

// Whether detect_compression found compressed data.
bool is_compressed(const DataSource& source);

// The next bytes of a stream: up to `size` of them, 0 at the end of the data. Throws
// FatalError when a read fails; compressed data gives its text, and throws FatalError too when
// it is corrupt, truncated or followed by trailing garbage.
ssize_t read_stream(DataSource* source, char* buffer, size_t size);

// Lets compressed data be decoded on up to `threads` threads, where its format allows it (see
// Decompressor::set_threads). Call it after detect_compression, before the first read.
void decode_on_threads(DataSource* source, int threads, int64_t piece_bytes = 0);

// Reads compressed data to its end after the scan has stopped early (at a Ctrl-Z), so that a
// fault anywhere in it is met (FatalError). Does nothing for a text.
void finish_compressed(DataSource* source);

// The bytes of a regular file at `offset` (from source.start): up to `size` of them, 0 at the
// end. Throws FatalError when the read fails or the file ends before source.size.
ssize_t read_source_at(const DataSource& source, char* buffer, size_t size, int64_t offset);

// Whether the data holds a record: a byte other than a carriage return before any Ctrl-Z. A
// regular file's first bytes are read to tell; a stream's are those read_stream has handed out
// (call it once the stream has been scanned).
bool holds_records(const DataSource& source);

}  // namespace keldo

#endif  // KELDO_SOURCE_H_
