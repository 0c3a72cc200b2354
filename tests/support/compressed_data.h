// Compressed data for the tests of the decoders, made with each library's own compressor, and a
// decode of it through a data source read in each of the ways a source can be read.
#ifndef KELDO_COMPRESSED_DATA_H_
#define KELDO_COMPRESSED_DATA_H_

#include <bzlib.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "decompress.h"
#include "fatal.h"
#include "source.h"
#include "test_support.h"

namespace keldo {

// ---- Compressed data, made with each library's own compressor ----

// A gzip member's optional header fields; the member is written with ISA-L, header and all.
struct GzipHeader {
  std::string name;     // FNAME
  std::string comment;  // FCOMMENT
  std::string extra;    // FEXTRA
  bool header_crc = false;
};

// One gzip member of `text`; *header_size, when given, is how long its header is.
inline std::string gzip(std::string_view text, const GzipHeader& fields = {},
                 size_t* header_size = nullptr) {
  std::string out(text.size() + text.size() / 8 + 1024 + fields.name.size() +
                      fields.comment.size() + fields.extra.size(),
                  '\0');
  isal_zstream stream;
  isal_deflate_init(&stream);
  isal_gzip_header header;
  isal_gzip_header_init(&header);
  std::string name = fields.name, comment = fields.comment, extra = fields.extra;
  // The buffer lengths count the NUL: ISA-L writes a name of at most name_buf_len bytes.
  if (!name.empty()) {
    header.name = name.data();
    header.name_buf_len = static_cast<uint32_t>(name.size() + 1);
  }
  if (!comment.empty()) {
    header.comment = comment.data();
    header.comment_buf_len = static_cast<uint32_t>(comment.size() + 1);
  }
  if (!extra.empty()) {
    header.extra = reinterpret_cast<uint8_t*>(extra.data());
    header.extra_len = static_cast<uint32_t>(extra.size());
  }
  header.hcrc = fields.header_crc ? 1 : 0;
  uint8_t* const begin = reinterpret_cast<uint8_t*>(out.data());
  stream.next_out = begin;
  stream.avail_out = static_cast<uint32_t>(out.size());
  if (isal_write_gzip_header(&stream, &header) != 0) throw std::runtime_error("gzip header");
  if (header_size != nullptr) *header_size = static_cast<size_t>(stream.next_out - begin);
  stream.gzip_flag = IGZIP_GZIP_NO_HDR;  // the trailer only: the header is written
  stream.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uint32_t>(text.size());
  stream.end_of_stream = 1;
  while (stream.internal_state.state != ZSTATE_END) {
    if (isal_deflate(&stream) != COMP_OK || stream.avail_out == 0)
      throw std::runtime_error("isal_deflate failed");
  }
  out.resize(static_cast<size_t>(stream.next_out - begin));
  return out;
}

// A zstd frame of `text`, with its content checksum unless `checksum` is false.
inline std::string zstd(std::string_view text, bool checksum = true) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  size_t n;
  if (checksum) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    n = ZSTD_compress2(context, out.data(), out.size(), text.data(), text.size());
    ZSTD_freeCCtx(context);
  } else {
    n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  }
  if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
  out.resize(n);
  return out;
}

// A zstd frame of `text` written by the streaming compressor, whose header gives no content size.
inline std::string zstd_streamed(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()) + 64, '\0');
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer into{out.data(), out.size(), 0};
  const size_t left = ZSTD_compressStream2(context, &into, &in, ZSTD_e_end);
  ZSTD_freeCCtx(context);
  if (left != 0) throw std::runtime_error("zstd streaming compression failed");
  out.resize(into.pos);
  return out;
}

// A zstd skippable frame holding `payload`.
inline std::string zstd_skippable(std::string_view payload) {
  std::string out = "\x50\x2a\x4d\x18";
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  return out.append(payload);
}

// `text` as BGZF writes it: gzip members of at most 60000 bytes of text, each with its size in
// a BC extra field, and the empty member that ends the file.
inline std::string bgzf(std::string_view text) {
  std::string out;
  for (size_t at = 0;; at += 60000) {
    const std::string_view part = text.substr(std::min(at, text.size()), 60000);
    std::string member = gzip(part, {"", "", std::string("BC\x02\x00\x00\x00", 6), false});
    const size_t size = member.size() - 1;
    member[16] = static_cast<char>(size & 0xff);
    member[17] = static_cast<char>(size >> 8);
    out += member;
    if (part.empty()) return out;
  }
}

// An xz stream of `text` (CRC-64 check).
inline std::string xz(std::string_view text) {
  std::string out(lzma_stream_buffer_bound(text.size()), '\0');
  size_t n = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                              reinterpret_cast<uint8_t*>(out.data()), &n, out.size()) != LZMA_OK)
    throw std::runtime_error("xz compression failed");
  out.resize(n);
  return out;
}

// A bzip2 stream of `text` in blocks of 100k, so that a large text is several blocks.
inline std::string bzip2(std::string_view text) {
  std::string out(text.size() + text.size() / 50 + 1024, '\0');
  unsigned n = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(text.data()),
                               static_cast<unsigned>(text.size()), 1, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 compression failed");
  out.resize(n);
  return out;
}

constexpr Compression kFormats[] = {Compression::kGzip, Compression::kBzip2, Compression::kXz,
                                    Compression::kZstd};

inline std::string compress(Compression format, std::string_view text) {
  switch (format) {
    case Compression::kGzip: return gzip(text);
    case Compression::kBzip2: return bzip2(text);
    case Compression::kXz: return xz(text);
    case Compression::kZstd: return zstd(text);
    case Compression::kNone: break;
  }
  return std::string(text);
}

// Lines of fixed-column records, some repeated and some not, so that the compressed data is
// neither tiny nor as large as the text.
inline std::string records_text(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    std::string line = std::to_string(random() % 100000);
    line.resize(8, ' ');
    for (int i = 0; i < 12; ++i) line += static_cast<char>('0' + random() % (i % 3 == 0 ? 10 : 3));
    line += random() % 16 == 0 ? "\r\n" : "\n";
    text += line;
  }
  text.resize(size);
  return text;
}

// ---- Reading it back, every way a data file can be read ----

constexpr const char* kName = "survey.dat";

enum class Feed { kRegularFile, kStream };
// How the source hands out the compressed bytes: as the system does, a byte at a time, in
// pieces of 1 to 97 bytes, or in two reads split at g_split.
enum class Reads { kWhole, kOneByte, kRandom, kSplit };

struct Way {
  Feed feed;
  Reads reads;
  bool ahead;
  int threads = 1;  // decode_on_threads
  int64_t piece_bytes = 0;
};

inline std::string describe(const Way& way) {
  static const char* const kReads[] = {"whole reads", "one-byte reads", "random reads",
                                       "a split read"};
  return std::string(way.feed == Feed::kRegularFile ? "regular file, " : "stream, ") +
         kReads[static_cast<int>(way.reads)] + (way.ahead ? ", decoded ahead" : ", decoded inline");
}

inline std::vector<Way> every_way(std::initializer_list<Reads> reads) {
  std::vector<Way> ways;
  for (const Feed feed : {Feed::kRegularFile, Feed::kStream})
    for (const Reads r : reads)
      for (const bool ahead : {true, false}) ways.push_back({feed, r, ahead});
  return ways;
}

inline size_t piece_length(uint64_t key, size_t size) {
  key = (key + 1) * 0x9E3779B97F4A7C15u;
  return std::min<size_t>(size, 1 + (key >> 33) % 97);
}

// A stream's reads are numbered, a regular file's are keyed by offset. A source is read by one
// thread at a time (the scanning thread tells its compression, then the decoder reads on).
inline std::atomic<uint64_t> g_stream_reads{0};
inline std::atomic<int64_t> g_stream_at{0};  // the stream's bytes handed out so far
inline std::atomic<int64_t> g_split{0};      // kSplit: where the first read ends
inline std::atomic<int64_t> g_fail_at{-1};   // a read at or past this offset fails with EIO
inline std::atomic<int64_t> g_end_at{-1};    // a regular file ends at this offset: it was cut short

inline ssize_t stream_read(int fd, char* buffer, size_t size, Reads reads) {
  const int64_t at = g_stream_at.load();
  if (g_fail_at >= 0 && at >= g_fail_at) {
    errno = EIO;
    return -1;
  }
  if (reads == Reads::kOneByte) size = std::min<size_t>(size, 1);
  if (reads == Reads::kRandom) size = piece_length(g_stream_reads++, size);
  if (reads == Reads::kSplit && at < g_split)
    size = std::min<size_t>(size, static_cast<size_t>(g_split - at));
  const ssize_t n = read_block(fd, buffer, size);
  if (n > 0) g_stream_at += n;
  return n;
}

inline ssize_t file_read_at(int fd, char* buffer, size_t size, int64_t offset, Reads reads) {
  if (g_fail_at >= 0 && offset >= g_fail_at) {
    errno = EIO;
    return -1;
  }
  if (g_end_at >= 0) {
    if (offset >= g_end_at) return 0;
    size = std::min<size_t>(size, static_cast<size_t>(g_end_at - offset));
  }
  if (reads == Reads::kOneByte) size = std::min<size_t>(size, 1);
  if (reads == Reads::kRandom) size = piece_length(static_cast<uint64_t>(offset), size);
  if (reads == Reads::kSplit && offset < g_split)
    size = std::min<size_t>(size, static_cast<size_t>(g_split - offset));
  return pread_block(fd, buffer, size, offset);
}

template <Reads R>
inline ssize_t stream_read_as(int fd, char* buffer, size_t size) {
  return stream_read(fd, buffer, size, R);
}
template <Reads R>
inline ssize_t file_read_at_as(int fd, char* buffer, size_t size, int64_t offset) {
  return file_read_at(fd, buffer, size, offset, R);
}

inline void set_reads(DataSource* source, Reads reads) {
  switch (reads) {
    case Reads::kWhole:
      source->read = stream_read_as<Reads::kWhole>;
      source->read_at = file_read_at_as<Reads::kWhole>;
      break;
    case Reads::kOneByte:
      source->read = stream_read_as<Reads::kOneByte>;
      source->read_at = file_read_at_as<Reads::kOneByte>;
      break;
    case Reads::kRandom:
      source->read = stream_read_as<Reads::kRandom>;
      source->read_at = file_read_at_as<Reads::kRandom>;
      break;
    case Reads::kSplit:
      source->read = stream_read_as<Reads::kSplit>;
      source->read_at = file_read_at_as<Reads::kSplit>;
      break;
  }
}

struct Decoded {
  bool compressed = false;
  std::string text;  // what was handed out, up to the fault if any
  std::optional<FatalError> fault;
  int64_t compressed_bytes = 0;  // as the progress line counts them
};

// Reads `bytes` as a data file the way `way` says, in reads of the caller's of many sizes.
inline Decoded decode(const std::string& bytes, const Way& way) {
  g_stream_reads = 0;
  g_stream_at = 0;
  std::optional<ScratchFile> file;
  std::optional<PipeFeed> feed;  // outlives the source, which holds a descriptor of its pipe
  DataSource source;
  if (way.feed == Feed::kRegularFile) {
    file.emplace(bytes);
    source = DataSource(file->open_descriptor(), kName);
  } else {
    feed.emplace(bytes);
    source = DataSource(::dup(feed->read_fd), kName);
  }
  set_reads(&source, way.reads);
  source.decode_ahead = way.ahead;
  std::atomic<int64_t> progress{0};
  source.progress = &progress;

  Decoded decoded;
  detect_compression(&source);
  decode_on_threads(&source, way.threads, way.piece_bytes);
  decoded.compressed = is_compressed(source);
  static const size_t kReadSizes[] = {1, 13, 4096, 65536, 300000};
  std::vector<char> buffer(300000);
  try {
    for (size_t i = 0;; ++i) {
      const size_t size = way.reads == Reads::kOneByte ? 13 : kReadSizes[i % 5];
      const ssize_t n = read_stream(&source, buffer.data(), size);
      if (n <= 0) break;
      decoded.text.append(buffer.data(), static_cast<size_t>(n));
    }
  } catch (const FatalError& error) {
    decoded.fault = error;
    // A fault stays: every later read meets it again.
    EXPECT_THROW(read_stream(&source, buffer.data(), 1), FatalError) << "a second read";
  }
  decoded.compressed_bytes = progress.load();
  source.progress = nullptr;
  close_source(&source);
  return decoded;
}

// Checks that `bytes` reads back as exactly `want`, every way in `ways`.
inline void expect_text_every_way(const std::string& bytes, const std::string& want,
                           const std::vector<Way>& ways) {
  for (const Way& way : ways) {
    SCOPED_TRACE(describe(way));
    const Decoded got = decode(bytes, way);
    EXPECT_TRUE(got.compressed);
    ASSERT_FALSE(got.fault) << got.fault->line;
    ASSERT_EQ(got.text.size(), want.size());
    EXPECT_TRUE(got.text == want) << "the text differs";
    EXPECT_EQ(got.compressed_bytes, static_cast<int64_t>(bytes.size())) << "progress count";
  }
}

inline std::string format_name(Compression format) { return compression_name(format); }

// ---- Telling the compression ----


inline std::string flipped(std::string bytes, size_t at, unsigned char mask = 0x01) {
  bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ mask);
  return bytes;
}

inline std::string cut(const std::string& bytes, size_t drop) {
  return bytes.substr(0, bytes.size() - drop);
}


}  // namespace keldo

#endif  // KELDO_COMPRESSED_DATA_H_
