#include "piece_bounds.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "decoding.h"
#include "fatal.h"
#include "source.h"

namespace keldo::decoding {

size_t read_whole_at(const CompressedInput& input, int64_t offset, unsigned char* into,
                     size_t size) {
  size_t have = 0;
  while (have < size) {
    const size_t n = read_checked_at(input.read_at, input.fd, reinterpret_cast<char*>(into) + have,
                                     size - have, input.start + offset + static_cast<int64_t>(have),
                                     input.end, input.name);
    if (n == 0) break;
    have += n;
  }
  return have;
}

namespace {

uint32_t little_endian(const unsigned char* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// The end of the zstd frame (or skippable frame) that begins at `at`, found by following its
// header and block headers; -1 when they cannot be followed to an end inside the file.
// *text: the frame's content size where its header gives it, else -1.
int64_t zstd_frame_end(const CompressedInput& input, int64_t at, int64_t file_size,
                       int64_t* text) {
  *text = -1;
  unsigned char head[kZstdFrameHeaderMost];
  const size_t have = read_whole_at(input, at, head, sizeof head);
  if (have < 8 || !begins_zstd_frame(head)) return -1;
  if (std::memcmp(head, kZstdMagic, 4) != 0) {
    *text = 0;
    const int64_t end = at + 8 + little_endian(head + 4, 4);
    return end <= file_size ? end : -1;
  }
  const unsigned descriptor = head[4];
  if ((descriptor & 0x08) != 0) return -1;  // a reserved bit: the library's to refuse
  const bool single_segment = (descriptor & 0x20) != 0;
  static constexpr int kDictionaryBytes[] = {0, 1, 2, 4};
  const int dictionary = kDictionaryBytes[descriptor & 3];
  const int size_flag = static_cast<int>(descriptor >> 6);
  const int content = size_flag == 0 ? (single_segment ? 1 : 0) : 1 << size_flag;
  const size_t header = 5 + (single_segment ? 0 : 1) + static_cast<size_t>(dictionary + content);
  if (have < header) return -1;
  if (content > 0) {
    const unsigned char* p = head + header - static_cast<size_t>(content);
    uint64_t value = 0;
    for (int i = content - 1; i >= 0; --i) value = (value << 8) | p[i];
    if (content == 2) value += 256;
    *text = value <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(value) : -1;
  }
  int64_t end = at + static_cast<int64_t>(header);
  for (;;) {
    unsigned char block[3];
    if (read_whole_at(input, end, block, 3) < 3) return -1;
    const uint32_t word = little_endian(block, 3);
    const uint32_t type = (word >> 1) & 3;
    if (type == 3) return -1;
    end += 3 + (type == 1 ? 1 : static_cast<int64_t>(word >> 3));
    if (end > file_size) return -1;
    if ((word & 1) != 0) break;
  }
  if ((descriptor & 0x04) != 0) end += 4;  // the checksum
  return end <= file_size ? end : -1;
}

// The end of the gzip member that begins at `at` when its header gives its size (a BGZF block's
// BSIZE field); -1 when it gives none or the size cannot be right.
int64_t gzip_member_end(const CompressedInput& input, int64_t at, int64_t file_size) {
  unsigned char head[12];
  if (read_whole_at(input, at, head, sizeof head) < sizeof head) return -1;
  if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || (head[3] & 0x04) == 0) return -1;
  const size_t extra_size = little_endian(head + 10, 2);
  std::unique_ptr<unsigned char[]> extra(new unsigned char[extra_size + 1]);
  if (read_whole_at(input, at + 12, extra.get(), extra_size) < extra_size) return -1;
  for (size_t i = 0; i + 4 <= extra_size;) {
    const size_t length = little_endian(extra.get() + i + 2, 2);
    if (extra[i] == 'B' && extra[i + 1] == 'C' && length == 2 && i + 6 <= extra_size) {
      const int64_t size = int64_t{little_endian(extra.get() + i + 4, 2)} + 1;
      // At least the header, an empty deflate block and the trailer.
      if (size < static_cast<int64_t>(12 + extra_size + 2 + 8)) return -1;
      return at + size <= file_size ? at + size : -1;
    }
    i += 4 + length;
  }
  return -1;
}

}  // namespace

int64_t piece_end(Compression compression, const CompressedInput& input, int64_t at,
                  int64_t file_size, int64_t piece_bytes) {
  int64_t end = at, text = 0;
  try {
    while (end < file_size && end - at < piece_bytes && text < kPieceText) {
      int64_t frame_text = 0;
      const int64_t next = compression == Compression::kZstd
                               ? zstd_frame_end(input, end, file_size, &frame_text)
                               : gzip_member_end(input, end, file_size);
      if (next < 0) return file_size;
      end = next;
      // A BGZF block holds at most 64 KiB of text; a frame that does not say is bounded by
      // the compressed bytes alone.
      if (compression == Compression::kGzip) frame_text = 65536;
      text += std::max<int64_t>(frame_text, 0);
    }
  } catch (const FatalError&) {
    return file_size;  // a read that fails: the piece's own decoder meets it
  }
  return end;
}

}  // namespace keldo::decoding
