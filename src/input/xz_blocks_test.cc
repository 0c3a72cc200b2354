#include "xz_blocks.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "compressed_data.h"
#include "decompress.h"
#include "fatal.h"
#include "scan.h"
#include "source.h"
#include "test_support.h"

namespace keldo {
namespace {

using decoding::XzBlock;

// ---- Data ----

// An xz stream of `text` as a multi-threaded compressor writes it: blocks of `block_size` bytes
// of text, their sizes in their headers and in the index.
std::string xz_blocks(const std::string& text, uint64_t block_size,
                      lzma_check check = LZMA_CHECK_CRC64) {
  std::string out(lzma_stream_buffer_bound(text.size()) + 4096, '\0');
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_mt options{};
  options.threads = 2;
  options.block_size = block_size;
  options.preset = 0;
  options.check = check;
  if (lzma_stream_encoder_mt(&stream, &options) != LZMA_OK) throw std::runtime_error("xz encoder");
  stream.next_in = reinterpret_cast<const uint8_t*>(text.data());
  stream.avail_in = text.size();
  stream.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream.avail_out = out.size();
  lzma_ret result;
  while ((result = lzma_code(&stream, LZMA_FINISH)) == LZMA_OK) {
  }
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) throw std::runtime_error("xz compression failed");
  out.resize(out.size() - stream.avail_out);
  return out;
}

std::optional<std::vector<XzBlock>> plan(const std::string& bytes) {
  std::vector<XzBlock> blocks;
  if (!decoding::plan_xz_blocks(static_cast<int64_t>(bytes.size()),
                                [&](int64_t at, unsigned char* into, size_t size) {
                                  const size_t from = static_cast<size_t>(at);
                                  const size_t n = std::min(size, bytes.size() - from);
                                  std::copy_n(bytes.data() + from, n, into);
                                  return n;
                                },
                                &blocks))
    return std::nullopt;
  return blocks;
}

const std::string& text_a() {
  static const std::string text = records_text(300000, 21);
  return text;
}
const std::string& text_b() {
  static const std::string text = records_text(20000, 22);
  return text;
}

// The stream that ends the file: where its index begins and ends, as its footer says.
struct Tail {
  size_t index_begin, footer_begin;
};
Tail last_stream(const std::string& bytes) {
  lzma_stream_flags footer;
  const size_t footer_begin = bytes.size() - LZMA_STREAM_HEADER_SIZE;
  EXPECT_EQ(lzma_stream_footer_decode(
                &footer, reinterpret_cast<const uint8_t*>(bytes.data()) + footer_begin),
            LZMA_OK);
  return {footer_begin - static_cast<size_t>(footer.backward_size), footer_begin};
}

// The file of one stream with its index rewritten by `change` (which may alter any record),
// its CRC and the footer's size of it made right again: an index that lies, and says so well.
template <class Change>
std::string with_index(const std::string& bytes, Change change) {
  const Tail tail = last_stream(bytes);
  lzma_index* index = nullptr;
  uint64_t limit = UINT64_MAX;
  size_t used = 0;
  EXPECT_EQ(lzma_index_buffer_decode(&index, &limit, nullptr,
                                     reinterpret_cast<const uint8_t*>(bytes.data()) +
                                         tail.index_begin,
                                     &used, tail.footer_begin - tail.index_begin),
            LZMA_OK);
  lzma_index* lying = lzma_index_init(nullptr);
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index);
  for (size_t i = 0; !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK); ++i) {
    lzma_vli unpadded = iter.block.unpadded_size, text = iter.block.uncompressed_size;
    change(i, &unpadded, &text);
    EXPECT_EQ(lzma_index_append(lying, nullptr, unpadded, text), LZMA_OK);
  }
  std::string encoded(lzma_index_size(lying), '\0');
  size_t size = 0;
  EXPECT_EQ(lzma_index_buffer_encode(lying, reinterpret_cast<uint8_t*>(encoded.data()), &size,
                                     encoded.size()),
            LZMA_OK);
  lzma_index_end(index, nullptr);
  lzma_index_end(lying, nullptr);
  lzma_stream_flags footer;
  EXPECT_EQ(lzma_stream_footer_decode(
                &footer, reinterpret_cast<const uint8_t*>(bytes.data()) + tail.footer_begin),
            LZMA_OK);
  footer.backward_size = size;
  std::string footer_bytes(LZMA_STREAM_HEADER_SIZE, '\0');
  EXPECT_EQ(lzma_stream_footer_encode(&footer, reinterpret_cast<uint8_t*>(footer_bytes.data())),
            LZMA_OK);
  return bytes.substr(0, tail.index_begin) + encoded.substr(0, size) + footer_bytes;
}

// The file with every block header rewritten by `edit(&block)`, its filters decoded into it.
template <class Edit>
std::string with_block_headers(std::string bytes, const Edit& edit) {
  const auto blocks = plan(bytes);
  if (!blocks) throw std::runtime_error("no plan");
  for (const XzBlock& planned : *blocks) {
    auto* at = reinterpret_cast<uint8_t*>(bytes.data()) + planned.begin;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.check = static_cast<lzma_check>(planned.check);
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(at[0]);
    EXPECT_EQ(lzma_block_header_decode(&block, nullptr, at), LZMA_OK);
    edit(&block);
    EXPECT_EQ(lzma_block_header_encode(&block, at), LZMA_OK);
    lzma_filters_free(filters, nullptr);
  }
  return bytes;
}

// The file with every block header's dictionary set to `dictionary` bytes: the text decodes the
// same, and each decoder takes that much memory.
std::string with_dictionary(std::string bytes, uint32_t dictionary) {
  return with_block_headers(std::move(bytes), [&](lzma_block* block) {
    static_cast<lzma_options_lzma*>(block->filters[0].options)->dict_size = dictionary;
  });
}

// The file with the sizes taken out of every block header (their room left as the header's
// padding), as a compressor that does not know them ahead writes them: only the index gives
// them.
std::string without_header_sizes(std::string bytes) {
  return with_block_headers(std::move(bytes), [](lzma_block* block) {
    block->compressed_size = block->uncompressed_size = LZMA_VLI_UNKNOWN;
  });
}

// ---- The plan ----

TEST(XzPlan, FollowsEveryStreamFromItsIndex) {
  const std::string& a = text_a();
  const std::string& b = text_b();
  const std::string pad(8, '\0');
  const struct {
    const char* name;
    std::string bytes;
    std::vector<uint64_t> text_sizes;  // of each block, in order
  } kCases[] = {
      {"blocks of 64 KiB", xz_blocks(a, 65536), {65536, 65536, 65536, 65536, 37856}},
      {"a last block of one byte", xz_blocks(b.substr(0, 8193), 4096), {4096, 4096, 1}},
      {"streams with padding, an empty one, checks of every kind",
       xz_blocks(b, 15000, LZMA_CHECK_CRC32) + pad + xz_blocks("", 4096) +
           xz_blocks(b.substr(0, 5000), 4096, LZMA_CHECK_SHA256) + "\0\0\0\0" +
           xz_blocks(b.substr(0, 10), 4096, LZMA_CHECK_NONE) + pad,
       {15000, 5000, 4096, 904, 10}},
      {"two streams of one block each", xz(b) + xz(a), {20000, 300000}},
      {"no sizes in the block headers", without_header_sizes(xz_blocks(b, 8192)),
       {8192, 8192, 3616}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const auto blocks = plan(k.bytes);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), k.text_sizes.size());
    for (size_t i = 0; i < blocks->size(); ++i) {
      const XzBlock& block = (*blocks)[i];
      EXPECT_EQ(block.text_size, k.text_sizes[i]) << i;
      EXPECT_EQ(k.bytes.substr(static_cast<size_t>(block.stream_begin), 6),
                std::string(reinterpret_cast<const char*>(decoding::kXzMagic), 6));
      // The first block of a stream follows its header, the others the block before.
      if (i > 0 && block.stream_begin == (*blocks)[i - 1].stream_begin) {
        EXPECT_EQ(block.begin, (*blocks)[i - 1].end);
      } else {
        EXPECT_EQ(block.begin, block.stream_begin + LZMA_STREAM_HEADER_SIZE);
      }
      EXPECT_GT(block.memory, uint64_t{1} << 18);  // preset 0: a dictionary of 256 KiB
    }
  }
}

TEST(XzPlan, LeavesToTheWholeFileWhatItCannotFollow) {
  const std::string bytes = xz_blocks(text_a(), 65536);
  const Tail tail = last_stream(bytes);
  std::string other_check = bytes;  // a header of CRC-32 before blocks and a footer of CRC-64
  lzma_stream_flags flags{};
  flags.check = LZMA_CHECK_CRC32;
  ASSERT_EQ(lzma_stream_header_encode(&flags, reinterpret_cast<uint8_t*>(other_check.data())),
            LZMA_OK);
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"one block", xz(text_a())},
      {"cut in its footer", cut(bytes, 3)},
      {"cut in a block", bytes.substr(0, bytes.size() / 2)},
      {"text after the stream", bytes + "text"},
      {"padding of three bytes", bytes + std::string(3, '\0')},
      {"zeros before the first stream", std::string(4, '\0') + bytes},
      {"the index's CRC changed", flipped(bytes, tail.footer_begin - 1)},
      {"a record of the index changed", flipped(bytes, tail.index_begin + 3)},
      {"the footer's CRC changed", flipped(bytes, tail.footer_begin)},
      {"the header's flags not the footer's", other_check},
      {"the stream's header changed", flipped(bytes, 2)},
      {"a block's header changed", flipped(bytes, LZMA_STREAM_HEADER_SIZE + 3)},
      {"the index says a block is longer",
       with_index(bytes,
                  [](size_t i, lzma_vli* unpadded, lzma_vli*) { *unpadded += i == 1 ? 4 : 0; })},
      {"a header's text size not the index's",
       with_index(bytes, [](size_t i, lzma_vli*, lzma_vli* text) { *text += i == 2 ? 1 : 0; })},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(plan(k.bytes));
  }
}

// The threads are as many as fit in 32 MiB each with their block decoders: all of them for
// `-6` (8 MiB dictionaries), fewer for `-9` (64 MiB), and none of the plan where fewer than two
// fit.
TEST(XzPlan, TakesNoMoreThreadsThanFitInTheWholeFilesMemory) {
  const auto memory = [](int preset) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, static_cast<uint32_t>(preset));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_decoder_memusage(filters);
  };
  EXPECT_EQ(decoding::xz_block_threads(memory(6), 15), 15);
  EXPECT_EQ(decoding::xz_block_threads(memory(6), 64), 64);
  EXPECT_EQ(decoding::xz_block_threads(memory(9), 15), 7);
  EXPECT_EQ(decoding::xz_block_threads(memory(9), 2), 0);

  const std::string bytes = with_dictionary(xz_blocks(text_a(), 65536), 64u << 20);
  const ScratchFile file(bytes);
  CompressedInput input;
  input.fd = file.open_descriptor();
  input.regular_file = true;
  input.end = static_cast<int64_t>(bytes.size());
  std::vector<XzBlock> blocks;
  int threads = 0;
  EXPECT_TRUE(decoding::plan_xz_file(input, input.end, 8, &blocks, &threads));
  EXPECT_EQ(threads, 3);
  EXPECT_FALSE(decoding::plan_xz_file(input, input.end, 3, &blocks, &threads));
  ::close(input.fd);
}

// ---- The whole file, in blocks side by side ----

// A read side by side (read_on_threads), its fault as its message and line ("": none).
struct Read {
  std::string text;
  std::string fault;
};

Read read_file(const std::string& bytes, int threads, int64_t piece_bytes = 0) {
  ThreadedRead got = read_on_threads(bytes, threads, piece_bytes);
  return {std::move(got.text), got.fault ? got.fault->message + "|" + got.fault->line : ""};
}

// The text handed to a sink, in the order of the pieces.
struct PieceText final : TextSink {
  std::mutex lock;
  std::map<int64_t, std::string> pieces;
  int most_worker = -1;  // the highest worker number that handed text over
  bool text(int worker, int64_t piece, const char* data, size_t size) override {
    std::lock_guard hold(lock);
    pieces[piece].append(data, size);
    most_worker = std::max(most_worker, worker);
    return true;
  }
  bool piece_done(int, int64_t) override { return true; }
};

SinkDecode decode_into(const std::string& bytes, int threads, int64_t piece_bytes,
                       std::string* text, int* most_worker = nullptr) {
  const ScratchFile file(bytes);
  DataSource source(file.open_descriptor(), "survey.dat");
  detect_compression(&source);
  decode_on_threads(&source, threads, piece_bytes);
  PieceText sink;
  std::atomic<int64_t> progress{0};
  const SinkDecode decoded = source.decompressor->decode_to(&sink, &progress);
  for (const auto& [piece, piece_text] : sink.pieces) *text += piece_text;
  if (most_worker != nullptr) *most_worker = sink.most_worker;
  if (decoded == SinkDecode::kDone) {
    EXPECT_EQ(progress.load(), static_cast<int64_t>(bytes.size()));
  }
  close_source(&source);
  return decoded;
}

struct File {
  std::string name, bytes, text;
};

std::vector<File> files() {
  const std::string& a = text_a();
  const std::string& b = text_b();
  const std::string big = records_text(size_t{3} << 20, 23);
  return {
      {"blocks of 4 KiB", xz_blocks(a, 4096), a},
      {"a last block of one byte", xz_blocks(b.substr(0, 12289), 4096), b.substr(0, 12289)},
      {"streams with padding", xz_blocks(b, 3000) + std::string(4, '\0') + xz_blocks("", 4096) +
                                   xz_blocks(a, 100000, LZMA_CHECK_SHA256) + std::string(12, '\0'),
       b + a},
      {"blocks larger than a piece", xz_blocks(big, 1 << 20), big},
      {"no sizes in the block headers", without_header_sizes(xz_blocks(a, 5000)), a},
  };
}

TEST(XzBlocksSideBySide, GiveTheTextOfOneThreadOnEveryThreadCount) {
  for (const File& f : files()) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(plan(f.bytes));
    const Read one = read_file(f.bytes, 1);
    ASSERT_EQ(one.fault, "");
    ASSERT_TRUE(one.text == f.text);
    for (const int threads : {2, 3, 8})
      for (const int64_t piece_bytes : {int64_t{0}, int64_t{1}, int64_t{20000}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " +
                     std::to_string(piece_bytes));
        const Read got = read_file(f.bytes, threads, piece_bytes);
        EXPECT_EQ(got.fault, "");
        EXPECT_TRUE(got.text == f.text) << got.text.size() << " bytes of " << f.text.size();
        // A file whose blocks make one piece is read as one.
        std::string sunk;
        const SinkDecode decoded = decode_into(f.bytes, threads, piece_bytes, &sunk);
        if (piece_bytes == 1 || decoded != SinkDecode::kNotParallel) {
          EXPECT_EQ(decoded, SinkDecode::kDone);
          EXPECT_TRUE(sunk == f.text) << sunk.size() << " bytes of " << f.text.size();
        }
      }
  }
}

// Blocks whose decoders take 64 MiB each are decoded on 3 threads of 8, in pieces of one block.
TEST(XzBlocksSideBySide, DecodeOnNoMoreThreadsThanFitInMemory) {
  const std::string text = records_text(400000, 25);
  const std::string bytes = with_dictionary(xz_blocks(text, 20000), 64u << 20);
  std::string sunk;
  int most_worker = -1;
  EXPECT_EQ(decode_into(bytes, 8, 1, &sunk, &most_worker), SinkDecode::kDone);
  EXPECT_TRUE(sunk == text);
  EXPECT_GE(most_worker, 0);
  EXPECT_LT(most_worker, 3);
}

// Each kind of damage to the first, a middle or the last block of a file.
std::vector<std::pair<std::string, std::string>> damaged_files(const std::string& bytes,
                                                               bool sizes_in_headers) {
  const auto blocks = plan(bytes);
  EXPECT_TRUE(blocks && blocks->size() >= 3);
  std::vector<std::pair<std::string, std::string>> damaged;
  for (const size_t i : {size_t{0}, blocks->size() / 2, blocks->size() - 1}) {
    const XzBlock& block = (*blocks)[i];
    const std::string which = "block " + std::to_string(i) + ": ";
    // CRC-64: the check's last byte ends the block's unpadded bytes.
    damaged.push_back({which + "a check that fails",
                       flipped(bytes, static_cast<size_t>(block.begin) + block.unpadded_size - 1)});
    damaged.push_back({which + "a changed byte of its data",
                       flipped(bytes, static_cast<size_t>(block.begin + block.end) / 2, 0x10)});
    for (const int lie : {-1, 1}) {
      const std::string lying = with_index(bytes, [&](size_t j, lzma_vli*, lzma_vli* text) {
        if (j == i) *text += static_cast<lzma_vli>(lie);
      });
      // Where the block's header gives no sizes, only its decoder can find the lie.
      EXPECT_EQ(plan(lying).has_value(), !sizes_in_headers);
      damaged.push_back({which + "an index that lies about its text by " + std::to_string(lie),
                         lying});
    }
    damaged.push_back({which + "a cut", bytes.substr(0, static_cast<size_t>(block.end) - 5)});
  }
  return damaged;
}

// On every thread count and path the fault of one thread, after no text that one thread does
// not give; decoded into a sink, no text that is to be trusted; scanned, no records.
TEST(XzBlocksSideBySide, DamageInAnyBlockIsTheFaultOfOneThread) {
  const std::string written = xz_blocks(records_text(200000, 24), 20000);
  std::vector<std::pair<std::string, std::string>> damaged = damaged_files(written, true);
  for (auto& [what, bytes] : damaged_files(without_header_sizes(written), false))
    damaged.push_back({"no sizes in the headers, " + what, bytes});
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    const Read one = read_file(bytes, 1);
    ASSERT_NE(one.fault, "");
    for (const int threads : {2, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const Read got = read_file(bytes, threads, 1);
      EXPECT_EQ(got.fault, one.fault);
      EXPECT_TRUE(got.text == one.text) << got.text.size() << " bytes of " << one.text.size();
      std::string sunk;
      EXPECT_NE(decode_into(bytes, threads, 1, &sunk), SinkDecode::kDone);

      const ScratchFile file(bytes);
      DataSource source(file.open_descriptor(), "survey.dat");
      detect_compression(&source);
      ScanOptions options;
      options.threads = threads;
      RecordList list;
      try {
        scan_source(&source, options, collect_into, &list);
        ADD_FAILURE() << "no fault";
      } catch (const FatalError& error) {
        EXPECT_EQ(error.message + "|" + error.line, one.fault);
      }
      close_source(&source);
    }
  }
}

}  // namespace
}  // namespace keldo
