#include "xz_blocks.h"

#include <lzma.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "decoding.h"
#include "fatal.h"
#include "piece_bounds.h"

namespace keldo::decoding {

namespace {

// An index larger than this (half a million blocks or more) is left to the decoder of the whole
// file, so that a plan takes a few tens of MiB at most.
constexpr uint64_t kMostIndex = uint64_t{4} << 20;

struct IndexDeleter {
  void operator()(lzma_index* index) const { lzma_index_end(index, nullptr); }
};

// Where the zero bytes that end at `end` begin.
int64_t zeros_before(int64_t end, const XzReadAt& read_at) {
  unsigned char buffer[4096];
  while (end > 0) {
    const int64_t from = std::max<int64_t>(0, end - static_cast<int64_t>(sizeof buffer));
    const size_t want = static_cast<size_t>(end - from);
    if (read_at(from, buffer, want) != want) return -1;
    size_t zeros = 0;
    while (zeros < want && buffer[want - 1 - zeros] == 0) ++zeros;
    end -= static_cast<int64_t>(zeros);
    if (zeros < want) break;
  }
  return end;
}

// The blocks of the stream that ends at `end` (its footer's last byte + 1), appended in order
// to *blocks; where the stream begins, or -1 when it cannot be followed.
int64_t plan_stream(int64_t end, const XzReadAt& read_at, std::vector<XzBlock>* blocks) {
  constexpr int64_t kFlagsSize = LZMA_STREAM_HEADER_SIZE;
  if (end < 2 * kFlagsSize) return -1;
  unsigned char bytes[kFlagsSize];
  if (read_at(end - kFlagsSize, bytes, sizeof bytes) != sizeof bytes) return -1;
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, bytes) != LZMA_OK || footer.version != 0) return -1;
  if (footer.backward_size > kMostIndex ||
      static_cast<int64_t>(footer.backward_size) > end - 2 * kFlagsSize)
    return -1;
  const int64_t index_begin = end - kFlagsSize - static_cast<int64_t>(footer.backward_size);
  std::vector<unsigned char> index_bytes(static_cast<size_t>(footer.backward_size));
  if (read_at(index_begin, index_bytes.data(), index_bytes.size()) != index_bytes.size())
    return -1;
  // A record takes two bytes at least: an index that says it holds more is refused before
  // liblzma makes room for them.
  lzma_index* decoded = nullptr;
  uint64_t memory_limit = lzma_index_memusage(1, footer.backward_size / 2 + 1);
  size_t used = 0;
  const lzma_ret result = lzma_index_buffer_decode(&decoded, &memory_limit, nullptr,
                                                   index_bytes.data(), &used, index_bytes.size());
  const std::unique_ptr<lzma_index, IndexDeleter> index(result == LZMA_OK ? decoded : nullptr);
  if (result != LZMA_OK || used != index_bytes.size()) return -1;
  const lzma_vli blocks_size = lzma_index_total_size(index.get());
  if (blocks_size > static_cast<lzma_vli>(index_begin - kFlagsSize)) return -1;
  const int64_t stream_begin = index_begin - static_cast<int64_t>(blocks_size) - kFlagsSize;
  if (read_at(stream_begin, bytes, sizeof bytes) != sizeof bytes) return -1;
  lzma_stream_flags header;
  if (lzma_stream_header_decode(&header, bytes) != LZMA_OK || header.version != 0 ||
      lzma_stream_flags_compare(&header, &footer) != LZMA_OK ||
      !lzma_check_is_supported(header.check))
    return -1;
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index.get());
  int64_t at = stream_begin + kFlagsSize;
  while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
    XzBlock block;
    block.begin = stream_begin + static_cast<int64_t>(iter.block.compressed_stream_offset);
    block.end = block.begin + static_cast<int64_t>(iter.block.total_size);
    block.stream_begin = stream_begin;
    block.unpadded_size = iter.block.unpadded_size;
    block.text_size = iter.block.uncompressed_size;
    block.check = static_cast<uint32_t>(header.check);
    // The blocks follow one another from the header to the index.
    if (block.begin != at || block.end <= block.begin || block.end > index_begin) return -1;
    at = block.end;
    blocks->push_back(block);
  }
  return at == index_begin ? stream_begin : -1;
}

// The block's header decoded (into *block, its filters into `filters`), checked against the
// index's sizes; false when it cannot be.
bool decode_header(const unsigned char* bytes, size_t have, const XzBlock& planned,
                   lzma_block* block, lzma_filter* filters) {
  *block = lzma_block{};
  block->version = 1;
  block->check = static_cast<lzma_check>(planned.check);
  block->filters = filters;
  if (have == 0 || bytes[0] == 0) return false;
  block->header_size = lzma_block_header_size_decode(bytes[0]);
  if (block->header_size > have) return false;
  if (lzma_block_header_decode(block, nullptr, bytes) != LZMA_OK) return false;
  if (lzma_block_compressed_size(block, planned.unpadded_size) != LZMA_OK ||
      (block->uncompressed_size != LZMA_VLI_UNKNOWN &&
       block->uncompressed_size != planned.text_size)) {
    lzma_filters_free(filters, nullptr);
    return false;
  }
  block->uncompressed_size = planned.text_size;
  return true;
}

}  // namespace

bool plan_xz_blocks(int64_t file_size, const XzReadAt& read_at, std::vector<XzBlock>* blocks) {
  blocks->clear();
  std::vector<std::vector<XzBlock>> streams;  // the last first
  for (int64_t end = file_size; end > 0;) {
    const int64_t padding_begin = zeros_before(end, read_at);
    if (padding_begin < 0 || (end - padding_begin) % 4 != 0) return false;
    streams.emplace_back();
    end = plan_stream(padding_begin, read_at, &streams.back());
    if (end < 0) return false;
  }
  for (auto stream = streams.rbegin(); stream != streams.rend(); ++stream)
    blocks->insert(blocks->end(), stream->begin(), stream->end());
  if (blocks->size() < 2) return false;
  // Each block's header, for the memory its decoder takes.
  unsigned char bytes[LZMA_BLOCK_HEADER_SIZE_MAX];
  for (XzBlock& planned : *blocks) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(LZMA_BLOCK_HEADER_SIZE_MAX, planned.end - planned.begin));
    const size_t have = read_at(planned.begin, bytes, want);
    lzma_block block;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    if (!decode_header(bytes, have, planned, &block, filters)) return false;
    planned.memory = lzma_raw_decoder_memusage(filters);
    lzma_filters_free(filters, nullptr);
    if (planned.memory == UINT64_MAX) return false;
  }
  return true;
}

int xz_block_threads(uint64_t memory, int threads) {
  const uint64_t each = memory + kXzThreadBuffers;
  const uint64_t fit = kXzThreadMemory * static_cast<uint64_t>(std::max(threads, 1)) / each;
  return static_cast<int>(std::min<uint64_t>(fit, static_cast<uint64_t>(std::max(threads, 1))));
}

bool plan_xz_file(const CompressedInput& input, int64_t file_size, int threads,
                  std::vector<XzBlock>* blocks, int* block_threads) {
  try {
    if (!plan_xz_blocks(file_size, [&](int64_t at, unsigned char* into, size_t size) {
          return read_whole_at(input, at, into, size);
        }, blocks))
      return false;
  } catch (const FatalError&) {
    return false;  // a read that fails: the whole file's decoder meets it
  }
  uint64_t most = 0;
  for (const XzBlock& block : *blocks) most = std::max(most, block.memory);
  *block_threads = xz_block_threads(most, threads);
  return *block_threads >= 2;
}

// ---- The decoder of a run of blocks ----

namespace {

class XzBlockDecoder final : public FormatDecoder {
 public:
  XzBlockDecoder(const CompressedInput& input, const XzBlock* blocks, size_t count,
                 int64_t count_begin, int64_t count_end, std::atomic<int64_t>* counter)
      : FormatDecoder(nullptr), input_(input), blocks_(blocks), count_(count),
        uncounted_(count_end - count_begin), counter_(counter),
        bytes_(new unsigned char[kXzReadSize]) {
    filters_[0].id = LZMA_VLI_UNKNOWN;
  }
  ~XzBlockDecoder() override {
    lzma_end(&stream_);
    lzma_filters_free(filters_, nullptr);
  }

  void decode_into(unsigned char* out, size_t size, size_t& done) override {
    while (done < size) {
      if (!in_block_) {
        if (next_ == count_) {
          // The bytes between and after the blocks: headers, indexes, padding.
          counter_->fetch_add(uncounted_, std::memory_order_relaxed);
          uncounted_ = 0;
          break;
        }
        start_block();
      }
      if (at_ == have_ && unread_ > 0) read_more();
      const XzBlock& block = blocks_[next_ - 1];
      stream_.next_in = bytes_.get() + at_;
      stream_.avail_in = have_ - at_;
      stream_.next_out = out + done;
      // Never more text than the index gives the block.
      stream_.avail_out = static_cast<size_t>(
          std::min<uint64_t>(size - done, block.text_size - made_));
      const size_t room = stream_.avail_out;
      const lzma_ret result = lzma_code(&stream_, LZMA_RUN);
      const size_t used = static_cast<size_t>(stream_.next_in - (bytes_.get() + at_));
      const size_t made = room - stream_.avail_out;
      at_ += used;
      done += made;
      made_ += made;
      if (result == LZMA_STREAM_END) {
        // The block ends with its last byte, after as much text as the index says.
        if (at_ != have_ || unread_ != 0 || made_ != block.text_size) fail();
        in_block_ = false;
      } else if (result == LZMA_MEM_ERROR) {
        throw cannot_allocate();
      } else if (result != LZMA_OK || (used == 0 && made == 0)) {
        fail();
      }
    }
  }

 private:
  [[noreturn]] void fail() const {
    throw corrupt_compressed_data(input_.name, "xz", CompressedFault::kCorrupt, {});
  }

  void read_more() {
    const size_t want = static_cast<size_t>(std::min<int64_t>(unread_, kXzReadSize));
    if (read_whole_at(input_, offset_, bytes_.get(), want) != want) fail();
    counter_->fetch_add(static_cast<int64_t>(want), std::memory_order_relaxed);
    uncounted_ -= static_cast<int64_t>(want);
    offset_ += static_cast<int64_t>(want);
    unread_ -= static_cast<int64_t>(want);
    at_ = 0;
    have_ = want;
  }

  void start_block() {
    const XzBlock& planned = blocks_[next_++];
    offset_ = planned.begin;
    unread_ = planned.end - planned.begin;
    read_more();
    lzma_filters_free(filters_, nullptr);
    if (!decode_header(bytes_.get(), have_, planned, &block_, filters_)) fail();
    at_ = block_.header_size;
    made_ = 0;
    const lzma_ret result = lzma_block_decoder(&stream_, &block_);
    if (result == LZMA_MEM_ERROR) throw cannot_allocate();
    if (result != LZMA_OK) fail();
    in_block_ = true;
  }

  const CompressedInput& input_;
  const XzBlock* blocks_;
  size_t count_, next_ = 0;
  int64_t uncounted_;  // of the bytes this decoder stands for
  std::atomic<int64_t>* counter_;
  // The bytes read of the block, at_ of them used; the file's next offset and the block's bytes
  // not yet read.
  std::unique_ptr<unsigned char[]> bytes_;
  size_t at_ = 0, have_ = 0;
  int64_t offset_ = 0, unread_ = 0;
  uint64_t made_ = 0;  // the block's text so far
  lzma_block block_{};
  lzma_filter filters_[LZMA_FILTERS_MAX + 1];
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool in_block_ = false;
};

}  // namespace

std::unique_ptr<FormatDecoder> make_xz_block_decoder(const CompressedInput& input,
                                                     const XzBlock* blocks, size_t count,
                                                     int64_t count_begin, int64_t count_end,
                                                     std::atomic<int64_t>* counter) {
  return std::make_unique<XzBlockDecoder>(input, blocks, count, count_begin, count_end, counter);
}

}  // namespace keldo::decoding
