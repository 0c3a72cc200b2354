// The magic numbers that tell a file's compression.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "decoding.h"
#include "decompress.h"

namespace keldo {

using decoding::kBzip2Block;
using decoding::kBzip2End;
using decoding::kGzipMagic;
using decoding::kXzMagic;
using decoding::kZstdMagic;

namespace {

// How far `head` agrees with `magic`: -1 where they differ, else the bytes compared.
template <size_t N>
int agrees(std::string_view head, const unsigned char (&magic)[N]) {
  const size_t n = std::min(head.size(), N);
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(head[i]) != magic[i]) return -1;
  return static_cast<int>(n);
}

// Whether `head` agrees with a bzip2 stream's start as far as it goes; *whole: all 10 bytes.
bool agrees_with_bzip2(std::string_view head, bool* whole) {
  *whole = false;
  static constexpr std::string_view kPrefix = "BZh";
  const size_t n = std::min(head.size(), kPrefix.size());
  if (head.substr(0, n) != kPrefix.substr(0, n)) return false;
  if (head.size() > 3 && (head[3] < '1' || head[3] > '9')) return false;
  if (head.size() <= 4) return true;
  const std::string_view rest = head.substr(4);
  const int block = agrees(rest, kBzip2Block);
  const int end = agrees(rest, kBzip2End);
  *whole = block == 6 || end == 6;
  return block >= 0 || end >= 0;
}

// Whether the first bytes of `head`, fewer than four, agree with a skippable frame's magic number.
bool begins_skippable_frame(std::string_view head) {
  static constexpr unsigned char kRest[] = {0x2a, 0x4d, 0x18};
  if (head.empty() || head.size() >= 4) return false;
  if ((static_cast<unsigned char>(head[0]) & 0xf0) != 0x50) return false;
  for (size_t i = 1; i < head.size(); ++i)
    if (static_cast<unsigned char>(head[i]) != kRest[i - 1]) return false;
  return true;
}

}  // namespace

bool decoding::begins_bzip2(std::string_view head) {
  bool whole = false;
  return agrees_with_bzip2(head, &whole) && whole;
}

bool decoding::begins_zstd_frame(const unsigned char* p) {
  return std::memcmp(p, kZstdMagic, 4) == 0 ||
         ((p[0] & 0xf0) == 0x50 && p[1] == 0x2a && p[2] == 0x4d && p[3] == 0x18);
}

using decoding::begins_bzip2;
using decoding::begins_zstd_frame;

Compression compression_of(std::string_view head) {
  if (agrees(head, kGzipMagic) == 2) return Compression::kGzip;
  // A zstd file may begin with a skippable frame (as multi-threaded compressors write one).
  if (head.size() >= 4 && begins_zstd_frame(reinterpret_cast<const unsigned char*>(head.data())))
    return Compression::kZstd;
  if (agrees(head, kXzMagic) == 6) return Compression::kXz;
  if (begins_bzip2(head)) return Compression::kBzip2;
  return Compression::kNone;
}

bool needs_more_to_tell(std::string_view head) {
  if (compression_of(head) != Compression::kNone) return false;
  bool whole = false;
  return (agrees(head, kGzipMagic) >= 0 && head.size() < 2) ||
         (agrees(head, kZstdMagic) >= 0 && head.size() < 4) || begins_skippable_frame(head) ||
         (agrees(head, kXzMagic) >= 0 && head.size() < 6) ||
         (agrees_with_bzip2(head, &whole) && head.size() < kMagicBytes);
}

const char* compression_name(Compression compression) {
  switch (compression) {
    case Compression::kGzip: return "gzip";
    case Compression::kBzip2: return "bzip2";
    case Compression::kXz: return "xz";
    case Compression::kZstd: return "zstd";
    case Compression::kNone: break;
  }
  return "uncompressed";
}

}  // namespace keldo
