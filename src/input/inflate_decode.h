// A deflate decoder of our own, for decoding a stretch of one gzip member without the text
// before it. Decoding starts at a block header and stops at a chosen block boundary, so that
// stretches decoded apart can be joined where one's decode ends and the next one's begins.
// Its output holds symbols: a byte of text (0 to 255), or, while the 32 KiB before the start
// are unknown, a marker that stands for one byte of that window (kMarkerBase + its index),
// put in wherever a back-reference reaches before the start. Once the window is known the
// markers are replaced by its bytes. The same decoder, fed a known window, gives text alone.
#ifndef KELDO_INFLATE_DECODE_H_
#define KELDO_INFLATE_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace keldo {

// The most a back-reference reaches back.
constexpr size_t kDeflateWindow = 32768;
// The symbol that stands for byte i of the unknown window is kMarkerBase + i.
constexpr uint16_t kMarkerBase = 256;

// Decoded symbols: data[0, size) of a buffer that grows as decoding needs (bytes for text,
// 16-bit symbols while markers may come). A decode appends to it.
template <typename Symbol>
struct SymbolBuffer {
  std::unique_ptr<Symbol[]> data;
  size_t size = 0;
  size_t capacity = 0;
  // Makes room for at least `more` symbols past size (and a little slack that fast copies
  // may write into). False when that would pass `limit` symbols in all.
  bool reserve(size_t more, size_t limit);
};

// Compressed bytes and a bit position in them (bit 0 is the low bit of data[0]).
struct DeflateInput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t bit = 0;
};

enum class InflateStop {
  kBoundary,    // before a dynamic-Huffman block that begins at or after the stop bit
  kFinal,       // after the final block
  kInvalid,     // not deflate data: a bad block type, code table, code or distance
  kOutOfInput,  // the bytes ended inside a block: input.bit and the symbols are as at its start
  kFull,        // the symbols would pass their limit: as at the start of the block
};

struct InflateOptions {
  uint64_t stop_bit = UINT64_MAX;  // stop before the first dynamic block at or past this bit
  size_t floor = 0;      // back-references may reach no lower than this symbol of the buffer
  size_t limit = SIZE_MAX;  // the most symbols the buffer may hold
};

// Decodes blocks from input.bit, which must be a block header, appending to `out`, whose
// symbols before the end are the history back-references read (markers or text). Leaves
// input.bit where decoding stopped: the header of the next block, or after the final block.
// A block is either decoded whole or, at kOutOfInput and kFull, not at all.
InflateStop inflate_blocks(DeflateInput& input, const InflateOptions& options,
                           SymbolBuffer<uint16_t>& out);
InflateStop inflate_blocks(DeflateInput& input, const InflateOptions& options,
                           SymbolBuffer<uint8_t>& out);

// Whether a dynamic-Huffman block header begins at `bit` whose code tables are whole and
// well formed: a cheap test for a block boundary, to be confirmed by decoding from there.
bool plausible_dynamic_block(const DeflateInput& input, uint64_t bit);

// The first bit in [from, to) at which plausible_dynamic_block holds, or `to`.
uint64_t find_dynamic_block(const DeflateInput& input, uint64_t from, uint64_t to);

}  // namespace keldo

#endif  // KELDO_INFLATE_DECODE_H_
