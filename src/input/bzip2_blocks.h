// The blocks of a bzip2 file, found without decoding it, so that they can be decoded side by
// side. A block begins at any bit with the 48-bit magic 0x314159265359 and its CRC, and ends
// where the next block's magic or the stream's end (0x177245385090, then the stream's CRC)
// begins. The same 48 bits may also turn up inside a block's data: a block taken between two
// marks is decoded as a one-block stream of its own, and trusted only when that stream ends
// with its last byte, where the end's magic put after the block is; it does so only when the
// mark is the block's true end (the block's bits before it are those a decoder of the whole
// stream reads). Whatever does not fit the format here (a stream header, an end, the streams'
// CRCs) leaves the file to the decoder of the whole file, which meets the fault with its own
// message.
#ifndef KELDO_BZIP2_BLOCKS_H_
#define KELDO_BZIP2_BLOCKS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoding.h"
#include "decompress.h"

namespace keldo::decoding {

inline constexpr uint64_t kBzip2BlockMagic = 0x314159265359;
inline constexpr uint64_t kBzip2EndMagic = 0x177245385090;

// A magic number found at a bit of the file (bits counted from the first byte's most
// significant one), with the 32 bits that follow it: a block's CRC, or the stream's.
struct Bzip2Mark {
  int64_t bit = 0;
  uint32_t crc = 0;
  bool end = false;  // the end of a stream, else a block
};

// Appends to *marks, in order, every mark that begins in the bytes data[0, scan) (that is at a
// bit of byte `first_byte` + 0 .. scan - 1 of the file), whose magic and CRC lie whole in
// data[0, size); scan <= size.
void find_bzip2_marks(const unsigned char* data, size_t size, size_t scan, int64_t first_byte,
                      std::vector<Bzip2Mark>* marks);

// One block of the file: its bits [bit_begin, bit_end), from its magic to the next mark, and
// the stream it belongs to.
struct Bzip2Block {
  int64_t bit_begin = 0, bit_end = 0;
  int64_t stream_begin = 0;  // the byte where the stream's "BZh" begins
  char level = '9';          // the stream's block size digit, '1' .. '9'
  uint32_t crc = 0;          // as the block gives it after its magic
};

// The blocks of a whole file of `file_size` bytes from every mark in it (in order), or false
// when the streams cannot be followed: a stream that does not begin where the last ended, a
// stream's CRC that is not the combination of its blocks', an end missing, bytes after the last
// stream. `head_at(at)` gives the file's bytes from `at`, at least kMagicBytes of them unless
// the file ends first.
bool plan_bzip2_blocks(const std::vector<Bzip2Mark>& marks, int64_t file_size,
                       const std::function<std::string(int64_t at)>& head_at,
                       std::vector<Bzip2Block>* blocks);

// The stream that holds the block alone: "BZh", the level, the block's bits moved to a byte
// boundary, the end's magic and, as the stream's CRC, the block's own. `bytes` holds the file
// from the byte of block.bit_begin to that of block.bit_end - 1, at least.
std::string one_block_stream(const unsigned char* bytes, const Bzip2Block& block);

// The decoder of blocks[0, count) of the file, one after another, each as its one-block stream.
// It counts the compressed bytes [count_begin, count_end) of the file into *counter as it goes,
// and throws at any fault: the caller then decodes the file from the stream's start, as one
// thread does, to meet the fault with its own message.
std::unique_ptr<FormatDecoder> make_bzip2_block_decoder(const CompressedInput& input,
                                                        const Bzip2Block* blocks, size_t count,
                                                        int64_t count_begin, int64_t count_end,
                                                        std::atomic<int64_t>* counter);

// Reads the marks of a regular file of `file_size` compressed bytes (from input.start) on up
// to `threads` threads, and plans its blocks; false when the file is not to be decoded in blocks.
bool plan_bzip2_file(const CompressedInput& input, int64_t file_size, int threads,
                     std::vector<Bzip2Block>* blocks);

}  // namespace keldo::decoding

#endif  // KELDO_BZIP2_BLOCKS_H_
