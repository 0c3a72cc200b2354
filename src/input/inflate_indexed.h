// A gzip member decoded side by side from the restart points of its index (gzip_index.h): piece
// i is the text from point i to point i + 1 (the last: to the end of the member), decoded by
// ISA-L from the point's bit with the point's window as its dictionary, exactly as many bytes
// as the piece holds. Each piece's text goes to a sink as it is decoded, a chunk at a time, on
// the thread that decodes it; the last piece must end with the final block right before the
// trailer, and the pieces' CRC-32s, combined, and the text's length must be the trailer's.
//
// Anything else (a piece ISA-L cannot decode, data that ends too soon, a CRC that does not
// match) stops the decode short: the text handed over is then not to be trusted, and the file
// is to be decoded again from its start.
#ifndef KELDO_INFLATE_INDEXED_H_
#define KELDO_INFLATE_INDEXED_H_

#include <atomic>
#include <cstdint>

#include "decompress.h"
#include "gzip_index.h"

namespace keldo {

enum class IndexedDecode {
  kDone,     // all of the text handed over, its CRC-32 and length the trailer's
  kStopped,  // the sink told the decode to stop, or a read failed: the index may be good
  kFailed,   // the index does not decode the file
};

// Decodes the member of `input` (a regular file whose key is index.key) on up to `threads`
// threads into `sink` (piece i on worker 0 .. threads - 1), adding the compressed bytes of
// each piece to `counter` once it is done.
IndexedDecode inflate_indexed(const CompressedInput& input, const GzipIndex& index,
                              int threads, TextSink* sink, std::atomic<int64_t>* counter);

}  // namespace keldo

#endif  // KELDO_INFLATE_INDEXED_H_
