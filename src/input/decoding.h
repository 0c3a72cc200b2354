// The pieces the decoders of compressed data files share, seen only inside this folder: the
// formats' magic numbers, the buffer of compressed bytes a decoder reads, and the decoder of one
// format. None of the libraries' headers is seen here: they stay inside the .cc files that call
// them.
#ifndef KELDO_DECODING_H_
#define KELDO_DECODING_H_

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "decompress.h"
#include "fatal.h"

namespace keldo::decoding {

inline constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b};
inline constexpr unsigned char kZstdMagic[] = {0x28, 0xb5, 0x2f, 0xfd};
// A zstd frame header's most bytes: the magic number, the frame and window descriptors, a
// dictionary id and the content size.
inline constexpr size_t kZstdFrameHeaderMost = 4 + 1 + 1 + 4 + 8;
inline constexpr unsigned char kXzMagic[] = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
// The memory an xz file's decoders are given a thread, decoded side by side.
inline constexpr uint64_t kXzThreadMemory = uint64_t{32} << 20;
// A bzip2 stream: "BZh", the block size '1'..'9', then a block or the end of the stream.
inline constexpr unsigned char kBzip2Block[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
inline constexpr unsigned char kBzip2End[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

// Whether `head` begins a bzip2 stream: "BZh", a level digit and a block's or the end's magic.
bool begins_bzip2(std::string_view head);

// A zstd frame or a skippable frame (magic 0x184D2A50 to 0x184D2A5F, little-endian): p[0, 4).
bool begins_zstd_frame(const unsigned char* p);

inline std::string_view as_text(const unsigned char* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

inline constexpr size_t kInputSize = size_t{256} << 10;

// The compressed bytes of one file, read in blocks: the head first, then the file from where
// the head ends (a regular file from its start, at offsets) or the stream.
class InputBuffer {
 public:
  // `counter` adds up the bytes read, with those of other buffers over the same file. A buffer
  // with a `length` reads only that many bytes of a regular file from input.start.
  InputBuffer(CompressedInput input, Compression compression, std::atomic<int64_t>* counter,
              int64_t length = -1)
      : input_(std::move(input)), format_(compression_name(compression)),
        data_(new unsigned char[kInputSize]), length_(length), bytes_read_(counter) {}

  const unsigned char* data() const { return data_.get() + begin_; }
  size_t size() const { return end_ - begin_; }
  void consume(size_t n) { begin_ += n; }

  // Reads more when every byte read has been used. Afterwards size() is 0 only at the end of
  // the input. A read that fails throws (cannot_read_file), as a regular file cut short does.
  void refill() {
    if (begin_ < end_ || ended_) return;
    begin_ = end_ = 0;
    read_more();
  }

  // Makes at least `want` bytes (at most kMagicBytes, or a zstd frame header's most) lie
  // together at data(), unless the input ends first. Returns how many do.
  size_t gather(size_t want) {
    if (size() >= want) return size();
    std::memmove(data_.get(), data(), size());
    end_ -= begin_;
    begin_ = 0;
    while (end_ < want && !ended_) read_more();
    return size();
  }

  [[noreturn]] void fail(CompressedFault fault, std::string_view reason = {}) const {
    throw corrupt_compressed_data(input_.name, format_, fault, reason);
  }

  // The data ends inside a stream.
  [[noreturn]] void fail_truncated() const { fail(CompressedFault::kTruncated); }

  // The first `bytes` read are not added to the count: they were counted before.
  void leave_uncounted(int64_t bytes) { uncounted_ = bytes; }

 private:
  void read_more() {
    char* into = reinterpret_cast<char*>(data_.get() + end_);
    size_t room = kInputSize - end_;
    if (length_ >= 0) room = static_cast<size_t>(std::min<int64_t>(
                          static_cast<int64_t>(room), length_ - offset_));
    ssize_t n;
    if (head_at_ < input_.head.size()) {
      n = static_cast<ssize_t>(std::min(room, input_.head.size() - head_at_));
      std::memcpy(into, input_.head.data() + head_at_, static_cast<size_t>(n));
      head_at_ += static_cast<size_t>(n);
    } else if (room == 0) {
      n = 0;  // the end of the piece read
    } else if (input_.regular_file) {
      n = static_cast<ssize_t>(read_checked_at(input_.read_at, input_.fd, into, room,
                                               input_.start + offset_, input_.end,
                                               input_.name));
      offset_ += n;
    } else {
      n = static_cast<ssize_t>(read_checked(input_.read, input_.fd, into, room, input_.name));
    }
    if (n == 0) {
      ended_ = true;
      return;
    }
    end_ += static_cast<size_t>(n);
    const int64_t passed = std::min<int64_t>(n, uncounted_);
    uncounted_ -= passed;
    bytes_read_->fetch_add(n - passed, std::memory_order_relaxed);
  }

  CompressedInput input_;
  const char* format_;
  std::unique_ptr<unsigned char[]> data_;
  size_t begin_ = 0, end_ = 0;  // the bytes read and not yet used
  size_t head_at_ = 0;          // the head's bytes handed out
  int64_t offset_ = 0;          // a regular file's next offset, from input_.start
  bool ended_ = false;
  int64_t length_;  // -1: to the end of the input
  std::atomic<int64_t>* bytes_read_;
  int64_t uncounted_ = 0;
};
inline uint32_t at_most_32_bits(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

// One format's decoder over an InputBuffer. decode fills out[0, size) but at the end of the
// data or before a fault, and gives 0 only at the end. A fault met after some text of the call
// was decoded is held back: that text is given first, and the next call throws it, so that the
// text before a fault is handed out whole whatever the sizes asked for.
class FormatDecoder {
 public:
  explicit FormatDecoder(InputBuffer* input) : in_(input) {}
  virtual ~FormatDecoder() = default;
  FormatDecoder(const FormatDecoder&) = delete;
  FormatDecoder& operator=(const FormatDecoder&) = delete;

  // Before the first decode: the decoder may decode on up to `threads` threads of its own.
  virtual void use_threads(int /*threads*/) {}

  size_t decode(unsigned char* out, size_t size) {
    if (held_fault_) std::rethrow_exception(held_fault_);
    size_t done = 0;
    try {
      decode_into(out, size, done);
    } catch (...) {
      if (done == 0) throw;
      held_fault_ = std::current_exception();
    }
    return done;
  }

 protected:
  // Decodes into out[done, size), adding to `done` as it goes, until out is full or the data
  // ends; throws at a fault.
  virtual void decode_into(unsigned char* out, size_t size, size_t& done) = 0;

  // A call of the library that used no input and made no output: the data ends inside a
  // stream, or the decoder is stuck on bytes it cannot use (never a loop without end).
  [[noreturn]] void no_progress() const {
    if (in_->size() == 0) in_->fail_truncated();
    in_->fail(CompressedFault::kCorrupt, "the decoder cannot go on");
  }
  InputBuffer* in_;

 private:
  std::exception_ptr held_fault_;
};
// The decoder of `compression` over `input`. `first`: the input begins the file; else (gzip
// and zstd only) it begins between two members or frames, as a piece of the file after the
// first does.
std::unique_ptr<FormatDecoder> make_decoder(Compression compression, InputBuffer* input,
                                            bool first = true);

}  // namespace keldo::decoding

#endif  // KELDO_DECODING_H_
