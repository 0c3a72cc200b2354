// The blocks of an xz file, found from its end without decoding it, so that they can be decoded
// side by side. Each stream ends with a footer that gives the size of its index; the index
// lists every block's unpadded and uncompressed sizes, so that the blocks tile the stream from
// its header to the index, and the stream's header lies where they begin. Streams are followed
// so from the end of the file to its start, over the zero bytes of stream padding between and
// after them. The footers, indexes and headers are read with liblzma's own decoders, which check
// their CRCs; a header's flags must be its footer's. Whatever cannot be followed so (damage, a
// cut, bytes after the last stream, a check or an option liblzma does not know) leaves the file
// to the decoder of the whole file, which meets the fault with its own message.
#ifndef KELDO_XZ_BLOCKS_H_
#define KELDO_XZ_BLOCKS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "decoding.h"
#include "decompress.h"

namespace keldo::decoding {

// One block of the file, as its stream's index and its own header give it.
struct XzBlock {
  int64_t begin = 0;         // its header's first byte
  int64_t end = 0;           // after its padding and check: the next block's or the index's
  int64_t stream_begin = 0;  // the first byte of its stream's header
  uint64_t unpadded_size = 0, text_size = 0;  // as the index says
  uint32_t check = 0;        // the stream's integrity check (liblzma's lzma_check)
  uint64_t memory = 0;       // what liblzma's decoder of the block takes, by its header
};

// Reads up to `size` bytes of the file at `at` into `into`; fewer only at the file's end.
using XzReadAt = std::function<size_t(int64_t at, unsigned char* into, size_t size)>;

// The blocks of a whole file of `file_size` bytes in order, or false when its streams cannot be
// followed (above) or it holds fewer than two blocks.
bool plan_xz_blocks(int64_t file_size, const XzReadAt& read_at, std::vector<XzBlock>* blocks);

// The plan of a regular file of `file_size` compressed bytes (from input.start), and the
// threads of the `threads` asked for that are to decode it: as many as fit in the memory the
// decoder of the whole file would be given (kXzThreadMemory a thread), each holding the largest
// block decoder of the file and its buffers. False when the file is not to be decoded in blocks
// (no plan, or fewer than two threads fit).
bool plan_xz_file(const CompressedInput& input, int64_t file_size, int threads,
                  std::vector<XzBlock>* blocks, int* block_threads);

// What a thread that decodes blocks holds besides its block decoder: the compressed bytes it
// reads at a time, and a chunk of text.
inline constexpr size_t kXzReadSize = size_t{128} << 10;
inline constexpr uint64_t kXzThreadBuffers = kXzReadSize + (size_t{256} << 10);

// The threads of `threads` that fit in kXzThreadMemory each with decoders of `memory` bytes.
int xz_block_threads(uint64_t memory, int threads);

// The decoder of blocks[0, count) of the file, one after another, each by liblzma's block
// decoder from its header, given the index's sizes, which the decoder checks the block
// against along with its check; its compressed bytes are read kXzReadSize at a time. It counts
// the compressed bytes [count_begin, count_end) of the file into *counter as it goes, and throws
// at any fault, never handing out more text than the index gives a block: the caller then
// decodes the file from the stream's start, as one thread does, to meet the fault with its own
// message.
std::unique_ptr<FormatDecoder> make_xz_block_decoder(const CompressedInput& input,
                                                     const XzBlock* blocks, size_t count,
                                                     int64_t count_begin, int64_t count_end,
                                                     std::atomic<int64_t>* counter);

}  // namespace keldo::decoding

#endif  // KELDO_XZ_BLOCKS_H_
