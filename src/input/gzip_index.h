// Restart points of a gzip file of one member, kept in a directory the user names so that a
// later run can decode the member side by side from them (inflate_indexed.h) instead of in
// stretches. A point is a block boundary of the deflate data: its bit, the offset of the text
// that begins there and the 32 KiB of text before it (compressed with zlib).
//
// An index is found by the file's content, not its name: its key (the file's size, its last
// eight bytes, the member's CRC-32 and length, and the CRC-32s of its first and last 64 KiB)
// names the index's file in the directory and is stored in it, checked when it is read. The
// file is written whole or not at all (a temporary file, then renamed), and read whole after
// its size is checked; everything in it is checked before it is used, and a CRC-32 of it all
// ends it.
//
// File layout, little-endian: "KELDOGZI", the version (4 bytes), the key (8: size; 8: last
// bytes; 4 + 4: CRC-32s of the first and last bytes), the deflate data's first byte (8), the
// text's length (8), the point count (4); then each point: its bit from the file's start (8),
// its text offset (8), its window's length (4) and the length of its compressed window (4),
// then those bytes; then the CRC-32 of everything before it (4).
#ifndef KELDO_GZIP_INDEX_H_
#define KELDO_GZIP_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decompress.h"

namespace keldo {

// What tells a file's content apart, read from its first and last bytes.
struct GzipKey {
  uint64_t size = 0;
  uint64_t trailer = 0;  // its last eight bytes: the member's CRC-32 and length
  uint32_t head_crc = 0, tail_crc = 0;
  bool operator==(const GzipKey&) const = default;
};

struct RestartPoint {
  uint64_t bit = 0;          // from the start of the file
  uint64_t text_offset = 0;  // of the text that begins there
  uint32_t window_size = 0;  // the text before it, up to 32 KiB
  std::string packed_window;  // that text, compressed with zlib
};

struct GzipIndex {
  GzipKey key;
  uint64_t deflate_begin = 0;  // the byte where the member's deflate data begins
  uint64_t text_size = 0;      // of the whole member
  std::vector<RestartPoint> points;  // the first at deflate_begin, offset 0
};

// The most bytes an index file may take: more is not one of ours.
constexpr size_t kMostIndexBytes = size_t{64} << 20;

// The key of `input`, a regular file of `file_size` bytes. Throws FatalError when a read fails.
GzipKey gzip_key(const CompressedInput& input, int64_t file_size);

// The index's file name in its directory, made from the key.
std::string gzip_index_name(const GzipKey& key);

// `window` compressed for a point.
std::string pack_window(const uint8_t* window, size_t size);
// A point's window unpacked into `into` (room for 32 KiB); false when it is not what the point
// says.
bool unpack_window(const RestartPoint& point, uint8_t* into);

// The index's bytes, and the index those bytes hold when they are a well-formed index of a
// member of `key.size` bytes (points in order, within the member, windows of the right sizes).
std::string format_gzip_index(const GzipIndex& index);
std::optional<GzipIndex> parse_gzip_index(std::string_view bytes);

// Keeps, of points in text order, the first and then those at least `spacing` bytes of text
// past the last kept.
void thin_points(std::vector<RestartPoint>* points, uint64_t spacing);

// The least text between the points of an index.
constexpr uint64_t kLeastPointSpacing = uint64_t{4} << 20;

// The spacing of the points kept for a text of `text_size` bytes: enough pieces for many
// threads, each of a few MiB.
uint64_t point_spacing(uint64_t text_size);

// The index of `key` in `dir`: the one there when it is well formed and of this key. An index
// file that is there but bad is removed, so that a new one is written.
std::optional<GzipIndex> read_gzip_index(const std::string& dir, const GzipKey& key);

// Whether `dir` holds a file under the name of the index of `key`.
bool has_gzip_index(const std::string& dir, const GzipKey& key);

// Writes `index` into `dir` under its key's name, atomically. "" when done, else why not (a
// line for a warning).
std::string write_gzip_index(const std::string& dir, const GzipIndex& index);

// Removes the index of `key` from `dir`, if there is one: it was found not to decode the file.
void remove_gzip_index(const std::string& dir, const GzipKey& key);

}  // namespace keldo

#endif  // KELDO_GZIP_INDEX_H_
