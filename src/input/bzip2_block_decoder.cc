// The decoder of a run of bzip2 blocks, each handed to libbz2 as a stream of its own.
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "bzip2_blocks.h"
#include "decoding.h"
#include "fatal.h"
#include "piece_bounds.h"

namespace keldo::decoding {

namespace {

// Decodes a run of blocks in order into whatever buffer the caller offers. Each block's bits are
// read from the file, wrapped by one_block_stream as a complete stream, and drained through libbz2
// before the next is loaded, so one call may span several blocks and one block several calls.
class Bzip2BlockDecoder final : public FormatDecoder {
 public:
  Bzip2BlockDecoder(const CompressedInput& input, const Bzip2Block* blocks, size_t count,
                    int64_t count_begin, int64_t count_end, std::atomic<int64_t>* counter)
      : FormatDecoder(nullptr), input_(input), blocks_(blocks), count_(count),
        count_begin_(count_begin), count_end_(count_end), counter_(counter) {}
  ~Bzip2BlockDecoder() override {
    // in_block_ is true only between a successful init and its matching end, so this also frees
    // the library's state after decode_into has thrown midway.
    if (in_block_) BZ2_bzDecompressEnd(&stream_);
  }

  void decode_into(unsigned char* out, size_t size, size_t& done) override {
    while (done < size) {
      if (!in_block_) {
        // With no blocks left, `done` stays below `size`.
        if (next_ == count_) break;
        start_block();
      }
      stream_.next_in = block_stream_.data() + used_;
      stream_.avail_in = static_cast<unsigned>(block_stream_.size() - used_);
      stream_.next_out = reinterpret_cast<char*>(out + done);
      // avail_out is an unsigned int, so a larger request is filled over several turns of the
      // loop.
      stream_.avail_out = static_cast<unsigned>(std::min<size_t>(size - done, UINT_MAX));
      const unsigned room = stream_.avail_out;
      const int result = BZ2_bzDecompress(&stream_);
      const size_t used = block_stream_.size() - used_ - stream_.avail_in;
      const size_t made = room - stream_.avail_out;
      used_ += used;
      done += made;
      // The stream must end exactly at its last byte; an end with input left over falls through to
      // fail().
      if (result == BZ_STREAM_END && used_ == block_stream_.size()) {
        BZ2_bzDecompressEnd(&stream_);
        in_block_ = false;
      } else if (result != BZ_OK || (used == 0 && made == 0)) {
        // BZ_OK without a byte used or made would otherwise loop forever.
        fail();
      }
    }
  }

 private:
  [[noreturn]] void fail() const {
    throw corrupt_compressed_data(input_.name, "bzip2", CompressedFault::kCorrupt, {});
  }

  void start_block() {
    const Bzip2Block& block = blocks_[next_];
    // bit_end is exclusive: bits 32 to 100 lie in bytes 4 to 12, nine bytes.
    const int64_t first = block.bit_begin / 8, last = (block.bit_end - 1) / 8;
    bytes_.resize(static_cast<size_t>(last - first + 1));
    if (read_whole_at(input_, first, bytes_.data(), bytes_.size()) < bytes_.size()) fail();
    block_stream_ = one_block_stream(bytes_.data(), block);
    used_ = 0;
    // The compressed bytes of the file this block stands for: from its first byte (the piece's
    // first, for its first block) to the next block's.
    const int64_t from = next_ == 0 ? count_begin_ : first;
    // A byte shared by two blocks counts for the later one, so the steps add up to count_end_ -
    // count_begin_.
    const int64_t to = next_ + 1 == count_ ? count_end_ : blocks_[next_ + 1].bit_begin / 8;
    counter_->fetch_add(to - from, std::memory_order_relaxed);
    ++next_;
    stream_ = bz_stream{};
    const int result = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (result == BZ_MEM_ERROR) throw cannot_allocate();
    if (result != BZ_OK) fail();
    in_block_ = true;
  }

  // The input, the block array and the counter are borrowed and must outlive the decoder.
  const CompressedInput& input_;
  const Bzip2Block* blocks_;
  size_t count_, next_ = 0;
  int64_t count_begin_, count_end_;
  std::atomic<int64_t>* counter_;
  std::vector<unsigned char> bytes_;
  std::string block_stream_;
  size_t used_ = 0;  // of block_stream_, by the library
  bz_stream stream_{};
  bool in_block_ = false;
};

}  // namespace

std::unique_ptr<FormatDecoder> make_bzip2_block_decoder(const CompressedInput& input,
                                                        const Bzip2Block* blocks, size_t count,
                                                        int64_t count_begin, int64_t count_end,
                                                        std::atomic<int64_t>* counter) {
  return std::make_unique<Bzip2BlockDecoder>(input, blocks, count, count_begin, count_end,
                                             counter);
}

}  // namespace keldo::decoding
