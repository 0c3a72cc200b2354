#include "decompress.h"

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

#include "fatal.h"
#include "source.h"
#include "test_support.h"

namespace keldo {
namespace {

// ---- Compressed data, made with each library's own compressor ----

// A gzip member's optional header fields; the member is written with ISA-L, header and all.
struct GzipHeader {
  std::string name;     // FNAME
  std::string comment;  // FCOMMENT
  std::string extra;    // FEXTRA
  bool header_crc = false;
};

// One gzip member of `text`; *header_size, when given, is how long its header is.
std::string gzip(std::string_view text, const GzipHeader& fields = {},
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
std::string zstd(std::string_view text, bool checksum = true) {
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
std::string zstd_streamed(std::string_view text) {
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
std::string zstd_skippable(std::string_view payload) {
  std::string out = "\x50\x2a\x4d\x18";
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  return out.append(payload);
}

// `text` as BGZF writes it: gzip members of at most 60000 bytes of text, each with its size in
// a BC extra field, and the empty member that ends the file.
std::string bgzf(std::string_view text) {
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
std::string xz(std::string_view text) {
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
std::string bzip2(std::string_view text) {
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

std::string compress(Compression format, std::string_view text) {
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
std::string records_text(size_t size, uint32_t seed) {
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

std::string describe(const Way& way) {
  static const char* const kReads[] = {"whole reads", "one-byte reads", "random reads",
                                       "a split read"};
  return std::string(way.feed == Feed::kRegularFile ? "regular file, " : "stream, ") +
         kReads[static_cast<int>(way.reads)] + (way.ahead ? ", decoded ahead" : ", decoded inline");
}

std::vector<Way> every_way(std::initializer_list<Reads> reads) {
  std::vector<Way> ways;
  for (const Feed feed : {Feed::kRegularFile, Feed::kStream})
    for (const Reads r : reads)
      for (const bool ahead : {true, false}) ways.push_back({feed, r, ahead});
  return ways;
}

size_t piece_length(uint64_t key, size_t size) {
  key = (key + 1) * 0x9E3779B97F4A7C15u;
  return std::min<size_t>(size, 1 + (key >> 33) % 97);
}

// A stream's reads are numbered, a regular file's are keyed by offset. A source is read by one
// thread at a time (the scanning thread tells its compression, then the decoder reads on).
std::atomic<uint64_t> g_stream_reads{0};
std::atomic<int64_t> g_stream_at{0};  // the stream's bytes handed out so far
std::atomic<int64_t> g_split{0};      // kSplit: where the first read ends
std::atomic<int64_t> g_fail_at{-1};   // a read at or past this offset fails with EIO
std::atomic<int64_t> g_end_at{-1};    // a regular file ends at this offset: it was cut short

ssize_t stream_read(int fd, char* buffer, size_t size, Reads reads) {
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

ssize_t file_read_at(int fd, char* buffer, size_t size, int64_t offset, Reads reads) {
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
ssize_t stream_read_as(int fd, char* buffer, size_t size) {
  return stream_read(fd, buffer, size, R);
}
template <Reads R>
ssize_t file_read_at_as(int fd, char* buffer, size_t size, int64_t offset) {
  return file_read_at(fd, buffer, size, offset, R);
}

void set_reads(DataSource* source, Reads reads) {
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
Decoded decode(const std::string& bytes, const Way& way) {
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
void expect_text_every_way(const std::string& bytes, const std::string& want,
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

std::string format_name(Compression format) { return compression_name(format); }

// ---- Telling the compression ----

TEST(CompressionOf, TellsEachMagicNumberAndLeavesLookAlikeTextsAlone) {
  const struct {
    std::string head;
    Compression want;
    bool needs_more;
  } kCases[] = {
      {"", Compression::kNone, true},
      {"\x1f", Compression::kNone, true},
      {"\x1f\x8b", Compression::kGzip, false},
      {"\x1f\x8b\x08\x00", Compression::kGzip, false},
      {"\x1f\x9d", Compression::kNone, false},  // compress(1)'s .Z: not read
      {"\x1fx", Compression::kNone, false},
      {"\x28\xb5\x2f", Compression::kNone, true},
      {"\x28\xb5\x2f\xfd", Compression::kZstd, false},
      {"\x28\xb5\x2f\xfe", Compression::kNone, false},
      {"\x50\x2a\x4d\x18", Compression::kZstd, false},  // a skippable frame first
      {"\x5f\x2a\x4d", Compression::kNone, true},
      {"P", Compression::kNone, true},
      {"P*M\x19", Compression::kNone, false},
      {"Pa", Compression::kNone, false},
      {std::string("\xfd" "7zXZ", 5), Compression::kNone, true},
      {std::string("\xfd" "7zXZ\0", 6), Compression::kXz, false},
      {std::string("\xfd" "7zXZ!", 6), Compression::kNone, false},
      {"B", Compression::kNone, true},
      {"BZh", Compression::kNone, true},
      {"BZh9", Compression::kNone, true},
      {"BZh91AY&S", Compression::kNone, true},
      {"BZh91AY&SY", Compression::kBzip2, false},
      {"BZh11AY&SYrest", Compression::kBzip2, false},
      {"BZh9\x17\x72\x45\x38\x50\x90", Compression::kBzip2, false},  // an empty stream
      {"BZh91AY&SX", Compression::kNone, false},
      {"BZh01AY&SY", Compression::kNone, false},  // no such block size
      {"BZh is a text\n", Compression::kNone, false},
      {"BZhx", Compression::kNone, false},
      {"0001422224\n", Compression::kNone, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    EXPECT_EQ(compression_of(c.head), c.want);
    EXPECT_EQ(needs_more_to_tell(c.head), c.needs_more);
  }
  for (const Compression format : kFormats)
    EXPECT_EQ(compression_of(compress(format, "x\n").substr(0, kMagicBytes)), format)
        << format_name(format);
}

TEST(DetectCompression, HandsATextThatBeginsLikeAMagicNumberBackWhole) {
  // Every one ends, or leaves the magic number, within the bytes read to tell.
  const std::string kTexts[] = {
      "", "\x1f", "B", "BZh", "BZh9", "BZh91AY&S", "BZh91AY&SX 1 2\n", "BZh records\n0001\n",
      std::string("\xfd" "7zXZ", 5), "\x28\xb5\x2f", "\x1f\x1f\x8b\n",
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    for (const Way& way : every_way({Reads::kWhole, Reads::kOneByte})) {
      if (!way.ahead) continue;  // no decoder either way
      SCOPED_TRACE(describe(way));
      const Decoded got = decode(text, way);
      EXPECT_FALSE(got.compressed);
      EXPECT_FALSE(got.fault);
      EXPECT_EQ(got.text, text);
    }
  }
}

// ---- Reading it whole ----

TEST(Decompressor, GivesBackTheTextOfEachFormatWhateverTheReads) {
  const std::string kTexts[] = {"", "x\n", records_text(300000, 1)};
  for (const Compression format : kFormats) {
    for (const std::string& text : kTexts) {
      SCOPED_TRACE(format_name(format) + " of " + std::to_string(text.size()) + " bytes");
      expect_text_every_way(compress(format, text), text,
                            every_way({Reads::kWhole, Reads::kOneByte, Reads::kRandom}));
    }
  }
}

TEST(Decompressor, GivesBackALargeTextThatTakesManyBlocksToDecode) {
  // Several times the decoder's input buffer and its slots, so that decoding ahead wraps
  // round its slots many times; random digits compress only so far.
  const std::string text = records_text(size_t{6} << 20, 2);
  for (const Compression format : kFormats) {
    SCOPED_TRACE(format_name(format));
    expect_text_every_way(compress(format, text), text, every_way({Reads::kWhole, Reads::kRandom}));
  }
}

TEST(Decompressor, ReadsAGzipHeaderSplitAtAnyOffset) {
  // A long header (every optional field) split between two reads at each of its offsets: the
  // first read ends inside it, and the rest comes in the next.
  const std::string text = records_text(5000, 3);
  const GzipHeader kHeaders[] = {
      {"survey-of-living-conditions-2024.dat", "", "", false},
      {"survey.dat", "interviews of the spring round, coded", "KD\x04\x00wave", true},
  };
  for (const GzipHeader& fields : kHeaders) {
    size_t header_size = 0;
    const std::string bytes = gzip(text, fields, &header_size);
    ASSERT_GT(header_size, fields.name.size() + 10);
    for (size_t split = 1; split <= header_size + 1; ++split) {
      SCOPED_TRACE("first read of " + std::to_string(split) + " of a " +
                   std::to_string(header_size) + "-byte header");
      g_split = static_cast<int64_t>(split);
      expect_text_every_way(bytes, text, every_way({Reads::kSplit}));
    }
    SCOPED_TRACE("header of " + std::to_string(header_size) + " bytes");
    expect_text_every_way(bytes, text, every_way({Reads::kOneByte, Reads::kRandom}));
  }
}

TEST(Decompressor, ReadsEveryMemberFrameAndStreamInTurn) {
  const std::string a = records_text(70000, 4), b = "0001422224\n", c = records_text(3000, 5);
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"gzip members, one empty and one with a name",
       gzip(a) + gzip(b, {"b.dat", "", "", true}) + gzip("") + gzip(c)},
      {"bzip2 streams, one empty", bzip2(a) + bzip2(b) + bzip2("") + bzip2(c)},
      {"xz streams, one empty", xz(a) + xz(b) + xz("") + xz(c)},
      {"xz streams with padding between and after",
       xz(a) + std::string(4, '\0') + xz(b) + xz("") + std::string(8, '\0') + xz(c) +
           std::string(4, '\0')},
      {"zstd frames, with and without checksums, and skippable frames",
       zstd(a) + zstd_skippable("not text") + zstd(b, false) + zstd("") + zstd_skippable("") +
           zstd(c) + zstd_skippable("at the end")},
      {"zstd beginning with a skippable frame",
       zstd_skippable("an index") + zstd(a) + zstd(b) + zstd(c)},
  };
  for (const auto& c_ : kCases) {
    SCOPED_TRACE(c_.name);
    expect_text_every_way(c_.bytes, a + b + c,
                          every_way({Reads::kWhole, Reads::kOneByte, Reads::kRandom}));
  }
}

// ---- Damaged data ----

struct FaultCase {
  std::string name;
  std::string bytes;
  std::string want_line;  // after "survey.dat: "
  // The text handed out before the fault: a beginning of the whole text, or all of it; none
  // for damaged data, whose text before the fault need not be right.
  enum { kAny, kPrefix, kAll } before = kAny;
};

std::string flipped(std::string bytes, size_t at, unsigned char mask = 0x01) {
  bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) ^ mask);
  return bytes;
}

std::string cut(const std::string& bytes, size_t drop) {
  return bytes.substr(0, bytes.size() - drop);
}

// The text behind every fault case.
const std::string& fault_text() {
  static const std::string text = records_text(20000, 6);
  return text;
}

std::vector<FaultCase> fault_cases() {
  const std::string& t = fault_text();
  const std::string gz = gzip(t), bz = bzip2(t), x = xz(t), zs = zstd(t);
  const std::string zeros(4, '\0');
  return {
      // gzip: the trailer's CRC-32, its length, the method byte, a reserved flag.
      {"gzip CRC", flipped(gz, gz.size() - 6), "corrupt gzip data: CRC or length mismatch"},
      {"gzip length", flipped(gz, gz.size() - 2), "corrupt gzip data: CRC or length mismatch"},
      {"gzip method", flipped(gz, 2), "corrupt gzip data: unknown compression method"},
      {"gzip reserved flag 5", flipped(gz, 3, 0x20),
       "corrupt gzip data: reserved flag bits set in the header"},
      {"gzip reserved flag 7", flipped(gz, 3, 0x80),
       "corrupt gzip data: reserved flag bits set in the header"},
      {"gzip and a member with reserved flag 6", gz + flipped(gzip("x\n"), 3, 0x40),
       "corrupt gzip data: reserved flag bits set in the header", FaultCase::kAll},
      {"gzip cut in its trailer", cut(gz, 3), "truncated gzip data", FaultCase::kPrefix},
      {"gzip cut in its body", cut(gz, gz.size() / 2), "truncated gzip data", FaultCase::kPrefix},
      {"gzip cut in its header", gz.substr(0, 5), "truncated gzip data", FaultCase::kPrefix},
      {"gzip magic alone", gz.substr(0, 2), "truncated gzip data", FaultCase::kPrefix},
      {"gzip and text", gz + "0001422224\n", "trailing garbage after gzip data", FaultCase::kAll},
      {"gzip and one byte of a magic number", gz + "\x1f", "trailing garbage after gzip data",
       FaultCase::kAll},
      {"gzip and zeros", gz + zeros, "trailing garbage after gzip data", FaultCase::kAll},
      {"gzip and an xz stream", gz + xz("x\n"), "trailing garbage after gzip data",
       FaultCase::kAll},
      {"gzip and a zstd frame", gz + zstd("x\n"), "trailing garbage after gzip data",
       FaultCase::kAll},
      {"gzip and a cut member", gz + gzip(t).substr(0, 30), "truncated gzip data",
       FaultCase::kPrefix},
      // bzip2: the block CRC, the stream CRC (the end's magic is at a bit offset, so the end of
      // the data is damaged).
      {"bzip2 block CRC", flipped(bz, 11), "corrupt bzip2 data: CRC mismatch or invalid block"},
      {"bzip2 stream end", flipped(bz, bz.size() - 3),
       "corrupt bzip2 data: CRC mismatch or invalid block"},
      {"bzip2 cut in its body", cut(bz, bz.size() / 2), "truncated bzip2 data",
       FaultCase::kPrefix},
      {"bzip2 cut in its end", cut(bz, 1), "truncated bzip2 data", FaultCase::kPrefix},
      {"bzip2 magic alone", bz.substr(0, 10), "truncated bzip2 data", FaultCase::kPrefix},
      {"bzip2 and text", bz + "BZh is a text\n", "trailing garbage after bzip2 data",
       FaultCase::kAll},
      {"bzip2 and a short text", bz + "B", "trailing garbage after bzip2 data", FaultCase::kAll},
      {"bzip2 and a cut stream", bz + bz.substr(0, 12), "truncated bzip2 data",
       FaultCase::kPrefix},
      // xz: the block's check, the index, stream padding.
      {"xz check", flipped(x, x.size() - 40), "corrupt xz data: invalid data or check mismatch"},
      {"xz footer", flipped(x, x.size() - 5), "corrupt xz data: invalid data or check mismatch"},
      {"xz cut in its body", cut(x, x.size() / 2), "truncated xz data", FaultCase::kPrefix},
      {"xz cut in its footer", cut(x, 1), "truncated xz data", FaultCase::kPrefix},
      {"xz magic alone", x.substr(0, 6), "truncated xz data", FaultCase::kPrefix},
      {"xz and text", x + "text\n", "trailing garbage after xz data", FaultCase::kAll},
      {"xz padding and text", x + zeros + "text", "trailing garbage after xz data",
       FaultCase::kAll},
      {"xz padding of three", x + std::string(3, '\0'),
       "corrupt xz data: stream padding is not a multiple of four bytes", FaultCase::kAll},
      {"xz padding of six between streams", x + std::string(6, '\0') + xz("x\n"),
       "corrupt xz data: stream padding is not a multiple of four bytes", FaultCase::kAll},
      {"xz and a cut stream", x + x.substr(0, 20), "truncated xz data", FaultCase::kPrefix},
      // zstd: the content checksum, a block's type.
      {"zstd checksum", flipped(zs, zs.size() - 1),
       "corrupt zstd data: Restored data doesn't match checksum"},
      {"zstd cut in its body", cut(zs, zs.size() / 2), "truncated zstd data", FaultCase::kPrefix},
      {"zstd cut in its checksum", cut(zs, 2), "truncated zstd data", FaultCase::kPrefix},
      {"zstd magic alone", zs.substr(0, 4), "truncated zstd data", FaultCase::kPrefix},
      {"zstd and text", zs + "text\n", "trailing garbage after zstd data", FaultCase::kAll},
      {"zstd and a gzip member", zs + gzip("x\n"), "trailing garbage after zstd data",
       FaultCase::kAll},
      {"zstd and three bytes of a magic number", zs + "\x28\xb5\x2f",
       "trailing garbage after zstd data", FaultCase::kAll},
      // A frame whose header says 5 bytes of text and whose blocks hold 3, the last block
      // empty: the library's streaming path lets it pass, the decoder's own count does not.
      {"zstd frame shorter than its header says",
       std::string("\x28\xb5\x2f\xfd\x20\x05\x18\x00\x00" "abc\x01\x00\x00", 15),
       "corrupt zstd data: Data corruption detected"},
      {"zstd frame of an empty block for 300 bytes",
       std::string("\x28\xb5\x2f\xfd\x60\x2c\x00\x01\x00\x00", 10),
       "corrupt zstd data: Data corruption detected"},
      // A last block of zero repeated bytes: the library's one-pass path lets it pass, its
      // streaming path does not, and every frame is decoded by the streaming path.
      {"zstd frame ending in a block of no repeated bytes",
       std::string("\x28\xb5\x2f\xfd\x20\x00\x00\x00\x00\x03\x00\x00\x00", 13),
       "corrupt zstd data: Data corruption detected"},
      {"zstd and a cut skippable frame", zs + zstd_skippable("payload").substr(0, 10),
       "truncated zstd data", FaultCase::kPrefix},
  };
}

TEST(Decompressor, DamagedCutAndTrailedDataIsFatalEveryWay) {
  const std::string& text = fault_text();
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    for (const Way& way : every_way({Reads::kWhole, Reads::kOneByte, Reads::kRandom})) {
      SCOPED_TRACE(describe(way));
      const Decoded got = decode(c.bytes, way);
      ASSERT_TRUE(got.compressed);
      ASSERT_TRUE(got.fault) << "no fault, " << got.text.size() << " bytes of text";
      EXPECT_EQ(got.fault->line, std::string(kName) + ": " + c.want_line);
      EXPECT_EQ(got.fault->message, "\nCORRUPT COMPRESSED DATA IN SURVEY.DAT -- KELDO ABORTING\n");
      if (c.before == FaultCase::kAll) {
        EXPECT_TRUE(got.text == text) << "not the whole text";
      } else if (c.before == FaultCase::kPrefix) {
        EXPECT_TRUE(std::string_view(text).starts_with(got.text)) << "not a beginning of it";
      }
    }
  }
}

TEST(Decompressor, AZstdFrameWithoutAChecksumCannotShowDamageToItsText) {
  // The text stored as it is (too short to compress): a changed byte of it is a changed text,
  // which only the checksum can tell.
  const std::string text = "0001422224\n";
  const Way way{Feed::kRegularFile, Reads::kWhole, false};
  const std::string bare = zstd(text, /*checksum=*/false);
  const Decoded unseen = decode(flipped(bare, bare.size() - 2), way);
  EXPECT_FALSE(unseen.fault);
  EXPECT_EQ(unseen.text, "0001422225\n");
  const std::string checked = zstd(text);
  const Decoded seen = decode(flipped(checked, checked.size() - 6), way);
  ASSERT_TRUE(seen.fault);
  EXPECT_EQ(seen.fault->line,
            std::string(kName) + ": corrupt zstd data: Restored data doesn't match checksum");
}

TEST(Decompressor, NoCutOfAStreamReadsAsAShorterText) {
  // Every length from the magic number's to one byte short of the whole.
  const std::string text = records_text(3000, 7);
  for (const Compression format : kFormats) {
    const std::string bytes = compress(format, text);
    const size_t magic = format == Compression::kBzip2 ? kMagicBytes
                         : format == Compression::kGzip ? 2
                         : format == Compression::kZstd ? 4
                                                        : 6;
    for (size_t n = magic; n < bytes.size(); ++n) {
      SCOPED_TRACE(format_name(format) + " cut to " + std::to_string(n) + " of " +
                   std::to_string(bytes.size()) + " bytes");
      const Decoded got = decode(bytes.substr(0, n), {Feed::kRegularFile, Reads::kWhole, false});
      ASSERT_TRUE(got.fault);
      EXPECT_EQ(got.fault->line,
                std::string(kName) + ": truncated " + format_name(format) + " data");
      EXPECT_TRUE(std::string_view(text).starts_with(got.text));
    }
  }
}

TEST(Decompressor, AChangedByteIsFatalOrChangesNothing) {
  // With a check on the text in every format, no byte after the magic number can be changed
  // to give another text without a fault.
  const std::string text = records_text(2000, 8);
  for (const Compression format : kFormats) {
    const std::string bytes = compress(format, text);
    for (size_t at = format == Compression::kBzip2 ? 3 : 2; at < bytes.size(); ++at) {
      for (const int mask : {0x01, 0x80}) {
        SCOPED_TRACE(format_name(format) + ": byte " + std::to_string(at) + " of " +
                     std::to_string(bytes.size()) + " ^ " + std::to_string(mask));
        const std::string changed = flipped(bytes, at, static_cast<unsigned char>(mask));
        if (compression_of(changed.substr(0, kMagicBytes)) != format) continue;
        const Decoded got = decode(changed, {Feed::kRegularFile, Reads::kWhole, false});
        if (!got.fault) {
          EXPECT_TRUE(got.text == text) << "another text, " << got.text.size() << " bytes";
        }
      }
    }
  }
}

// A read error is fatal wherever it comes: inside a stream, or after the last one, where the
// text is whole but the end of the data was never read.
TEST(Decompressor, AReadErrorIsFatalInsideAStreamAndAfterTheLast) {
  const std::string text = records_text(50000, 9);
  for (const Compression format : kFormats) {
    const std::string bytes = compress(format, text);
    for (const size_t fail_at : {bytes.size() / 2, bytes.size()}) {
      SCOPED_TRACE(format_name(format) + ", reads fail from byte " + std::to_string(fail_at));
      g_fail_at = static_cast<int64_t>(fail_at);
      for (const Way& way : every_way({Reads::kRandom})) {
        SCOPED_TRACE(describe(way));
        const Decoded got = decode(bytes, way);
        ASSERT_TRUE(got.fault);
        EXPECT_EQ(got.fault->line, std::string(kName) + ": read error: " + std::strerror(EIO));
        EXPECT_EQ(got.fault->message,
                  "\nCANNOT READ " + upper_case(kName) + " -- KELDO ABORTING\n");
        EXPECT_TRUE(std::string_view(text).starts_with(got.text));
      }
      g_fail_at = -1;
    }
  }
}

// A compressed regular file that ends before the size it had when it was opened was cut short
// while it was read: fatal, even where the bytes left end a stream.
TEST(Decompressor, ARegularFileCutShortWhileReadIsFatal) {
  const std::string text = records_text(50000, 9);
  const std::string twice = compress(Compression::kGzip, text) + compress(Compression::kGzip, text);
  for (const size_t end_at : {twice.size() / 4, twice.size() / 2}) {
    SCOPED_TRACE("the file ends at byte " + std::to_string(end_at));
    g_end_at = static_cast<int64_t>(end_at);
    for (const Way& way : every_way({Reads::kWhole, Reads::kRandom})) {
      if (way.feed != Feed::kRegularFile) continue;
      SCOPED_TRACE(describe(way));
      const Decoded got = decode(twice, way);
      ASSERT_TRUE(got.fault);
      EXPECT_EQ(got.fault->line, std::string(kName) + ": file changed while it was read");
    }
    g_end_at = -1;
  }
}

TEST(Decompressor, StopsDecodingAheadWhenDroppedPartWay) {
  // The decoder's thread is stopped, the pipe's writer still filling it, the text unread.
  const std::string text = records_text(size_t{3} << 20, 10);
  for (const Compression format : kFormats) {
    SCOPED_TRACE(format_name(format));
    const std::string bytes = compress(format, text);
    for (const size_t read : {size_t{0}, size_t{1}, size_t{300000}}) {
      PipeFeed feed(bytes);
      DataSource source(::dup(feed.read_fd), kName);
      detect_compression(&source);
      ASSERT_TRUE(is_compressed(source));
      std::string got(read, '\0');
      size_t done = 0;
      while (done < read) {
        const ssize_t n = read_stream(&source, got.data() + done, read - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
      }
      EXPECT_TRUE(text.starts_with(got));
      close_source(&source);
    }
  }
}

// ---- Frames and sized members decoded side by side ----

// A file of frames or members one after another, and where each begins.
struct Framed {
  std::string bytes, text;
  std::vector<size_t> begins, text_begins;
  void add(const std::string& frame, std::string_view frame_text) {
    begins.push_back(bytes.size());
    text_begins.push_back(text.size());
    bytes += frame;
    text += frame_text;
  }
};

// Text cut into `parts` frames of `size` bytes, compressed by `compress_one`, a skippable frame
// before each where `skippable` (as a multi-threaded compressor writes an index).
template <class Compress>
Framed frames_of(size_t parts, size_t size, uint32_t seed, const Compress& compress_one,
                 bool skippable = false) {
  Framed framed;
  for (size_t i = 0; i < parts; ++i) {
    const std::string text = records_text(size, seed + static_cast<uint32_t>(i));
    if (skippable) framed.add(zstd_skippable("size"), "");
    framed.add(compress_one(text), text);
  }
  return framed;
}

Framed bgzf_framed(size_t size, uint32_t seed) {
  Framed framed;
  const std::string bytes = bgzf(records_text(size, seed));
  framed.bytes = bytes;
  for (size_t at = 0; at < bytes.size();) {
    framed.begins.push_back(at);
    framed.text_begins.push_back(std::min((framed.begins.size() - 1) * 60000, size));
    at += static_cast<size_t>(static_cast<unsigned char>(bytes[at + 16])) +
          (static_cast<size_t>(static_cast<unsigned char>(bytes[at + 17])) << 8) + 1;
  }
  framed.text = records_text(size, seed);
  return framed;
}

const int kThreadCounts[] = {1, 2, 3, 8};

TEST(Decompressor, DecodesFramesAndSizedMembersSideBySideAsOnOneThread) {
  const auto plain = [](std::string_view t) { return zstd(t, false); };
  const auto checked = [](std::string_view t) { return zstd(t); };
  const std::string big = records_text(size_t{20} << 20, 77);
  Framed mixed = bgzf_framed(300000, 5);
  const std::string tail = records_text(70000, 6);
  mixed.add(gzip(tail), tail);  // no size: the rest is one piece
  mixed.add(bgzf(tail), tail);
  const struct {
    const char* name;
    Framed framed;
    bool small;  // read every way; a large file only whole
  } kCases[] = {
      {"many small zstd frames, each after a skippable frame",
       frames_of(300, 7000, 1, checked, true), true},
      {"zstd frames larger than a piece", frames_of(4, size_t{3} << 20, 2, plain), false},
      {"zstd frames without a content size", frames_of(40, 90000, 3, zstd_streamed), true},
      {"a zstd frame of more text than a piece holds, between small ones",
       [&] {
         Framed f = frames_of(3, 5000, 4, checked);
         f.add(zstd_streamed(big), big);
         f.add(zstd(big), big);
         f.add(zstd("0001\n"), "0001\n");
         return f;
       }(),
       false},
      {"BGZF members", bgzf_framed(size_t{3} << 20, 4), true},
      {"BGZF members, then a member without a size, then BGZF again", mixed, true},
      {"gzip members without sizes", frames_of(20, 50000, 7, [](std::string_view t) {
         return gzip(t);
       }), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Way> ways;
    for (const int threads : kThreadCounts) {
      ways.push_back({Feed::kRegularFile, Reads::kWhole, true, threads});
      if (c.small) ways.push_back({Feed::kRegularFile, Reads::kRandom, true, threads});
    }
    // Pieces of one frame or member each, and of a few.
    for (const int64_t piece_bytes : {1, 50000})
      ways.push_back({Feed::kRegularFile, Reads::kWhole, true, 3, piece_bytes});
    expect_text_every_way(c.framed.bytes, c.framed.text, ways);
  }
}

// Whichever piece meets the damage, on however many threads, the file meets the fault of a
// decode on one thread, after the whole text of the frames before the damaged one. (What
// comes of the damaged frame before its fault is met depends on how its bytes arrive.)
TEST(Decompressor, DamageInAnyPieceIsTheFaultOfOneThread) {
  const auto compressed = [](std::string_view t) { return zstd(t); };
  const Framed zs = frames_of(12, 400000, 20, compressed, true);
  const Framed gz = bgzf_framed(size_t{2} << 20, 21);
  struct Damaged {
    std::string name, bytes;
    size_t text_before;  // the text of the frames before the damage
  };
  std::vector<Damaged> damaged;
  for (const auto& [format, f] : {std::pair<std::string, const Framed&>{"zstd", zs},
                                  std::pair<std::string, const Framed&>{"BGZF", gz}}) {
    const size_t n = f.begins.size();
    // The first, a middle and the last frame (odd ones, after the skippable frames of zstd).
    for (const size_t k : {size_t{1}, (n / 2) | 1, n - 1}) {
      const size_t begin = f.begins[k], end = k + 1 < n ? f.begins[k + 1] : f.bytes.size();
      const size_t before = f.text_begins[k];
      const std::string at = format + " frame " + std::to_string(k) + ": ";
      damaged.push_back({at + "a changed byte", flipped(f.bytes, (begin + end) / 2), before});
      damaged.push_back({at + "cut inside it", f.bytes.substr(0, (begin + end) / 2), before});
      damaged.push_back({at + "a changed header", flipped(f.bytes, begin + 10, 0x40), before});
    }
    damaged.push_back({format + ": trailed", f.bytes + "garbage after the last", f.text.size()});
  }
  // A block header whose type is the reserved one, in a middle frame.
  std::string reserved = zs.bytes;
  reserved[zs.begins[7] + 6] = static_cast<char>(reserved[zs.begins[7] + 6] | 0x06);
  damaged.push_back({"zstd: a reserved block type", reserved, zs.text_begins[7]});
  // A BGZF size too small and one too large: not a fault, as the size is not the member's
  // to keep, but its pieces are no longer whole.
  for (const int delta : {-1, 1}) {
    std::string bytes = gz.bytes;
    const size_t at = gz.begins[3] + 16;
    bytes[at] = static_cast<char>(static_cast<unsigned char>(bytes[at]) + delta);
    damaged.push_back({"BGZF: a size off by " + std::to_string(delta), bytes, gz.text_begins[3]});
  }
  for (const auto& [name, bytes, before] : damaged) {
    SCOPED_TRACE(name);
    const Decoded one = decode(bytes, {Feed::kRegularFile, Reads::kWhole, false});
    const std::string& text = name.starts_with("zstd") ? zs.text : gz.text;
    ASSERT_EQ(static_cast<bool>(one.fault), !name.starts_with("BGZF: a size"));
    for (const int threads : kThreadCounts) {
      for (const Reads reads : {Reads::kWhole, Reads::kRandom}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const int64_t piece_bytes = reads == Reads::kRandom ? 1 : 0;
        const Decoded got =
            decode(bytes, {Feed::kRegularFile, reads, true, threads, piece_bytes});
        if (!one.fault) {
          ASSERT_FALSE(got.fault) << got.fault->line;
          EXPECT_TRUE(got.text == text);
          continue;
        }
        ASSERT_TRUE(got.fault);
        EXPECT_EQ(got.fault->line, one.fault->line);
        EXPECT_EQ(got.fault->message, one.fault->message);
        EXPECT_TRUE(got.text.size() >= before && text.starts_with(got.text.substr(0, before)))
            << got.text.size() << " bytes of text";
      }
    }
  }
}

// A read error or a file cut short while it is read, met by a piece decoded ahead of the one
// read, is met in file order.
TEST(Decompressor, AReadErrorInALaterPieceIsMetInFileOrder) {
  const Framed f = frames_of(12, 400000, 30, [](std::string_view t) { return zstd(t); });
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    g_fail_at = static_cast<int64_t>(f.begins[8] + 100);
    Decoded got = decode(f.bytes, {Feed::kRegularFile, Reads::kWhole, true, threads});
    g_fail_at = -1;
    ASSERT_TRUE(got.fault);
    EXPECT_EQ(got.fault->line, std::string(kName) + ": read error: " + std::strerror(EIO));
    EXPECT_TRUE(std::string_view(f.text).starts_with(got.text));
    g_end_at = static_cast<int64_t>(f.begins[8]);
    got = decode(f.bytes, {Feed::kRegularFile, Reads::kWhole, true, threads});
    g_end_at = -1;
    ASSERT_TRUE(got.fault);
    EXPECT_EQ(got.fault->line, std::string(kName) + ": file changed while it was read");
  }
}

TEST(Decompressor, StopsDecodingPiecesWhenDroppedPartWay) {
  const Framed f = frames_of(30, 400000, 40, [](std::string_view t) { return zstd(t); });
  for (const size_t read : {size_t{0}, size_t{1}, size_t{3} << 20}) {
    ScratchFile file(f.bytes);
    DataSource source(file.open_descriptor(), kName);
    detect_compression(&source);
    decode_on_threads(&source, 4);
    std::string got(read, '\0');
    for (size_t done = 0; done < read;) {
      const ssize_t n = read_stream(&source, got.data() + done, read - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    EXPECT_TRUE(f.text.starts_with(got));
    close_source(&source);
  }
}

}  // namespace
}  // namespace keldo
