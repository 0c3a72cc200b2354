// The text of a gzip member decoded from its index side by side (inflate_indexed.h), handed out
// in order to a reader, as the scan of a stream reads it (--strict, files of several record
// types). The pieces are decoded on threads of their own, whole, at most kIndexedAhead pieces
// ahead of the reader's (a thread with a piece further on waits), so that the text held is at
// most kIndexedAhead + 1 pieces of 16 MiB at most, whatever the number of threads.
//
// read gives 0 once the member's text is all handed out and checked (whole() true), or where
// the decode stops short (whole() false; failed() when the index does not decode the file): the
// caller then decodes the file again from its start, passing over the text handed out, and
// meets any fault as a decode on one thread does.
#ifndef KELDO_INDEXED_READER_H_
#define KELDO_INDEXED_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "decompress.h"
#include "gzip_index.h"

namespace keldo {

constexpr int64_t kIndexedAhead = 4;

struct IndexedReaderState;

class IndexedReader {
 public:
  // Begins the decode of `input` (a regular file of index.key.size bytes) from `index` on up to
  // `threads` threads; the compressed bytes of each piece decoded are added to `counter`.
  IndexedReader(const CompressedInput& input, GzipIndex index, int threads,
                std::atomic<int64_t>* counter);
  // Stops the threads and waits for them.
  ~IndexedReader();
  IndexedReader(const IndexedReader&) = delete;
  IndexedReader& operator=(const IndexedReader&) = delete;

  size_t read(char* buffer, size_t size);
  bool whole() const;
  bool failed() const;
  uint64_t text_handed() const;

 private:
  std::unique_ptr<IndexedReaderState> state_;
};

}  // namespace keldo

#endif  // KELDO_INDEXED_READER_H_
