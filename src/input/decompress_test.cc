#include "decompress.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "compressed_data.h"
#include "fatal.h"
#include "source.h"
#include "test_support.h"

namespace keldo {
namespace {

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
}  // namespace
}  // namespace keldo
