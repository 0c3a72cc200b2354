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
