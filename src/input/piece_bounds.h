// Pieces of a compressed file that can be decoded side by side: a regular file of several zstd
// frames, or of gzip members that give their sizes (BGZF's BSIZE field), is split into pieces at
// frame or member boundaries found from the headers alone. Where the headers cannot be followed
// (damage, data cut short, bytes after the last frame), the rest of the file is one last piece.
#ifndef KELDO_PIECE_BOUNDS_H_
#define KELDO_PIECE_BOUNDS_H_

#include <cstddef>
#include <cstdint>

#include "decompress.h"

namespace keldo::decoding {

inline constexpr int64_t kPieceBytes = int64_t{1} << 20;  // the compressed bytes a piece aims at
inline constexpr int64_t kPieceText = int64_t{4} << 20;   // and the text, where headers give it

// Reads up to `size` bytes of the file at `offset` (from input.start), fewer only at its end.
size_t read_whole_at(const CompressedInput& input, int64_t offset, unsigned char* into,
                     size_t size);

// The end of the piece that begins at `at` of a file of `file_size` compressed bytes: after
// whole frames or members of about `piece_bytes`, or the end of the file where their headers
// cannot be followed.
int64_t piece_end(Compression compression, const CompressedInput& input, int64_t at,
                  int64_t file_size, int64_t piece_bytes);

}  // namespace keldo::decoding

#endif  // KELDO_PIECE_BOUNDS_H_
