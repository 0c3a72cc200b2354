#include "decompress.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fatal.h"
#include "inflate_stretches.h"

namespace keldo {

namespace {

constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b};
constexpr unsigned char kZstdMagic[] = {0x28, 0xb5, 0x2f, 0xfd};
// A zstd frame header's most bytes: the magic number, the frame and window descriptors, a
// dictionary id and the content size.
constexpr size_t kZstdFrameHeaderMost = 4 + 1 + 1 + 4 + 8;
constexpr unsigned char kXzMagic[] = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
// A bzip2 stream: "BZh", the block size '1'..'9', then a block or the end of the stream.
constexpr unsigned char kBzip2Block[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char kBzip2End[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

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

bool begins_bzip2(std::string_view head) {
  bool whole = false;
  return agrees_with_bzip2(head, &whole) && whole;
}

// A zstd frame or a skippable frame (magic 0x184D2A50 to 0x184D2A5F, little-endian).
bool begins_zstd_frame(const unsigned char* p) {
  return std::memcmp(p, kZstdMagic, 4) == 0 ||
         ((p[0] & 0xf0) == 0x50 && p[1] == 0x2a && p[2] == 0x4d && p[3] == 0x18);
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

std::string_view as_text(const unsigned char* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

}  // namespace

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

namespace {

constexpr size_t kInputSize = size_t{256} << 10;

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

 public:
  // The first `bytes` read are not added to the count: they were counted before.
  void leave_uncounted(int64_t bytes) { uncounted_ = bytes; }

 private:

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

uint32_t at_most_32_bits(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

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

// gzip with ISA-L: the header, the CRC-32 and the length of every member are checked. At the
// end of a member isal_inflate reports success with no output for ever after, so the next
// member (or the end) is looked for here.
class GzipDecoder final : public FormatDecoder {
 public:
  // `first`: the input begins the file, with a member; else it begins between two members, as
  // a piece of the file after the first does.
  GzipDecoder(InputBuffer* input, bool first) : FormatDecoder(input), between_(!first) {
    if (first) start_member();
  }

  void decode_into(unsigned char* out, size_t size, size_t& done) override {
    while (done < size) {
      if (between_ || state_.block_state == ISAL_BLOCK_FINISH) {
        const size_t have = in_->gather(2);
        if (have == 0) break;
        if (have < 2 || std::memcmp(in_->data(), kGzipMagic, 2) != 0)
          in_->fail(CompressedFault::kTrailingGarbage);
        start_member();
      }
      if (!flags_checked_) {
        // ISA-L reads past the flag bits 5 to 7, which the format reserves and a decoder must
        // refuse. A header that ends before its flag byte is ISA-L's to find cut short.
        if (in_->gather(4) >= 4 && (in_->data()[3] & 0xe0) != 0)
          in_->fail(CompressedFault::kCorrupt, "reserved flag bits set in the header");
        flags_checked_ = true;
      }
      in_->refill();
      uint8_t* const from = const_cast<uint8_t*>(in_->data());
      state_.next_in = from;
      state_.avail_in = at_most_32_bits(in_->size());
      if (!in_body_) {
        read_header(from);
        continue;
      }
      state_.next_out = out + done;
      state_.avail_out = at_most_32_bits(size - done);
      const uint32_t room = state_.avail_out;
      const int result = isal_inflate(&state_);
      const size_t used = static_cast<size_t>(state_.next_in - from);
      const size_t made = room - state_.avail_out;
      in_->consume(used);
      done += made;
      if (result < 0) in_->fail(CompressedFault::kCorrupt, reason(result));
      if (used == 0 && made == 0 && state_.block_state != ISAL_BLOCK_FINISH) no_progress();
    }
  }

 private:
  // The member's header is read apart, into a header record that lasts from call to call, so
  // that a header split across reads is read whole; the body is then inflated with its CRC-32
  // and length checked against the trailer.
  void start_member() {
    isal_inflate_init(&state_);
    isal_gzip_header_init(&header_);
    in_body_ = false;
    flags_checked_ = false;
    between_ = false;
  }

  void read_header(const uint8_t* from) {
    const int result = isal_read_gzip_header(&state_, &header_);
    const size_t used = static_cast<size_t>(state_.next_in - from);
    in_->consume(used);
    if (result == ISAL_DECOMP_OK) {
      state_.crc_flag = ISAL_GZIP_NO_HDR_VER;
      in_body_ = true;
    } else if (result != ISAL_END_INPUT) {
      in_->fail(CompressedFault::kCorrupt, reason(result));
    } else if (used == 0) {
      no_progress();
    }
  }

  static const char* reason(int result) {
    switch (result) {
      case ISAL_INVALID_BLOCK: return "invalid deflate block";
      case ISAL_INVALID_SYMBOL: return "invalid deflate code";
      case ISAL_INVALID_LOOKBACK: return "invalid back-reference distance";
      case ISAL_INVALID_WRAPPER: return "invalid gzip header";
      case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
      case ISAL_INCORRECT_CHECKSUM: return "CRC or length mismatch";
      default: return "invalid data";
    }
  }

  inflate_state state_;
  isal_gzip_header header_;
  bool in_body_ = false;
  bool flags_checked_ = false;  // the member's flag byte has been looked at
  bool between_;  // no member begun yet, and the input may end here
};

// zstd: frames one after another; skippable frames are passed over by the library. A frame is
// whole only when ZSTD_decompressStream returns 0, and holds as much text as its header says:
// the library checks that only when the whole frame comes in one piece, not when a frame that
// ends in an empty block comes in several.
class ZstdDecoder final : public FormatDecoder {
 public:
  // `first`: as for GzipDecoder.
  ZstdDecoder(InputBuffer* input, bool first)
      : FormatDecoder(input), context_(ZSTD_createDCtx()), in_frame_(first) {
    if (context_ == nullptr) throw cannot_allocate();
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

  void decode_into(unsigned char* out, size_t size, size_t& done) override {
    while (done < size) {
      if (!in_frame_) {
        const size_t have = in_->gather(4);
        if (have == 0) break;
        if (have < 4 || !begins_zstd_frame(in_->data()))
          in_->fail(CompressedFault::kTrailingGarbage);
        in_frame_ = true;
        frame_begins_ = true;
      }
      if (frame_begins_) {
        // The header's content size, when it has one (a header cut short is the library's to
        // find); a skippable frame holds no text.
        const size_t have = in_->gather(kZstdFrameHeaderMost);
        const bool skippable = have < sizeof kZstdMagic ||
                               std::memcmp(in_->data(), kZstdMagic, sizeof kZstdMagic) != 0;
        content_size_ =
            skippable ? ZSTD_CONTENTSIZE_UNKNOWN : ZSTD_getFrameContentSize(in_->data(), have);
        made_ = 0;
        frame_begins_ = false;
        frame_first_byte_ = true;
      }
      in_->refill();
      // A frame's first byte goes in alone. The library decodes a frame that lies whole in one
      // call's input by a one-pass path that lets some damage pass which its streaming path
      // rejects (a last block of zero repeated bytes, for one); fed so, every frame takes the
      // streaming path, and a file meets the same fault however its bytes arrive.
      const size_t feed = frame_first_byte_ ? std::min<size_t>(in_->size(), 1) : in_->size();
      ZSTD_inBuffer from{in_->data(), feed, 0};
      ZSTD_outBuffer into{out + done, size - done, 0};
      const size_t result = ZSTD_decompressStream(context_, &into, &from);
      in_->consume(from.pos);
      if (from.pos > 0) frame_first_byte_ = false;
      done += into.pos;
      made_ += into.pos;
      if (ZSTD_isError(result)) {
        if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) throw cannot_allocate();
        in_->fail(CompressedFault::kCorrupt, ZSTD_getErrorName(result));
      }
      if (result == 0) {
        if (content_size_ != ZSTD_CONTENTSIZE_UNKNOWN && content_size_ != ZSTD_CONTENTSIZE_ERROR &&
            made_ != content_size_)
          in_->fail(CompressedFault::kCorrupt,
                    ZSTD_getErrorString(ZSTD_error_corruption_detected));
        in_frame_ = false;
      } else if (from.pos == 0 && into.pos == 0) {
        no_progress();
      }
    }
  }

 private:
  ZSTD_DCtx* context_;
  bool in_frame_;             // the file begins with a frame
  bool frame_begins_ = true;  // its header is next
  bool frame_first_byte_ = true;  // the library has not yet had a byte of the frame
  unsigned long long content_size_ = ZSTD_CONTENTSIZE_UNKNOWN;  // as its header says
  unsigned long long made_ = 0;  // the text of the frame so far
};

// bzip2: streams one after another, each decoded by a fresh bz_stream; the CRC of every block
// and of every stream is checked.
class Bzip2Decoder final : public FormatDecoder {
 public:
  explicit Bzip2Decoder(InputBuffer* input) : FormatDecoder(input) { start_stream(); }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }

  void decode_into(unsigned char* out, size_t size, size_t& done) override {
    while (done < size) {
      if (!in_stream_) {
        const size_t have = in_->gather(kMagicBytes);
        if (have == 0) break;
        if (!begins_bzip2(as_text(in_->data(), have)))
          in_->fail(CompressedFault::kTrailingGarbage);
        BZ2_bzDecompressEnd(&stream_);
        start_stream();
      }
      in_->refill();
      char* const from = reinterpret_cast<char*>(const_cast<unsigned char*>(in_->data()));
      stream_.next_in = from;
      stream_.avail_in = at_most_32_bits(in_->size());
      stream_.next_out = reinterpret_cast<char*>(out + done);
      stream_.avail_out = at_most_32_bits(size - done);
      const unsigned room = stream_.avail_out;
      const int result = BZ2_bzDecompress(&stream_);
      const size_t used = static_cast<size_t>(stream_.next_in - from);
      const size_t made = room - stream_.avail_out;
      in_->consume(used);
      done += made;
      if (result == BZ_STREAM_END) {
        in_stream_ = false;
      } else if (result == BZ_MEM_ERROR) {
        throw cannot_allocate();
      } else if (result != BZ_OK) {
        in_->fail(CompressedFault::kCorrupt, reason(result));
      } else if (used == 0 && made == 0) {
        no_progress();
      }
    }
  }

 private:
  void start_stream() {
    stream_ = bz_stream{};
    const int result = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (result == BZ_MEM_ERROR) throw cannot_allocate();
    if (result != BZ_OK) in_->fail(CompressedFault::kCorrupt, reason(result));
    in_stream_ = true;
  }

  static const char* reason(int result) {
    switch (result) {
      case BZ_DATA_ERROR: return "CRC mismatch or invalid block";
      case BZ_DATA_ERROR_MAGIC: return "invalid stream header";
      default: return "invalid data";
    }
  }

  bz_stream stream_{};
  bool in_stream_ = true;
};

// xz: streams one after another, each decoded by a fresh lzma_stream. Between and after them
// the format allows stream padding, zero bytes in multiples of four.
class XzDecoder final : public FormatDecoder {
 public:
  explicit XzDecoder(InputBuffer* input) : FormatDecoder(input) { start_stream(); }
  ~XzDecoder() override { lzma_end(&stream_); }

  void decode_into(unsigned char* out, size_t size, size_t& done) override {
    while (done < size) {
      if (!in_stream_ && !next_stream()) break;
      in_->refill();
      const unsigned char* const from = in_->data();
      stream_.next_in = from;
      stream_.avail_in = in_->size();
      stream_.next_out = out + done;
      stream_.avail_out = size - done;
      const size_t room = stream_.avail_out;
      // The input has ended once refill leaves nothing: the stream must end here.
      const lzma_ret result = lzma_code(&stream_, in_->size() == 0 ? LZMA_FINISH : LZMA_RUN);
      const size_t used = static_cast<size_t>(stream_.next_in - from);
      const size_t made = room - stream_.avail_out;
      in_->consume(used);
      done += made;
      if (result == LZMA_STREAM_END) {
        in_stream_ = false;
      } else if (result == LZMA_MEM_ERROR) {
        throw cannot_allocate();
      } else if (result == LZMA_BUF_ERROR) {
        no_progress();
      } else if (result != LZMA_OK) {
        in_->fail(CompressedFault::kCorrupt, reason(result));
      } else if (used == 0 && made == 0) {
        no_progress();
      }
    }
  }

 private:
  void start_stream() {
    stream_ = LZMA_STREAM_INIT;
    const lzma_ret result = lzma_stream_decoder(&stream_, UINT64_MAX, 0);
    if (result == LZMA_MEM_ERROR) throw cannot_allocate();
    if (result != LZMA_OK) in_->fail(CompressedFault::kCorrupt, reason(result));
    in_stream_ = true;
  }

  // After a stream: skips its padding, then starts the next stream. False at the end.
  bool next_stream() {
    size_t padding = 0;
    for (;;) {
      in_->refill();
      if (in_->size() == 0) break;
      size_t zeros = 0;
      while (zeros < in_->size() && in_->data()[zeros] == 0) ++zeros;
      in_->consume(zeros);
      padding += zeros;
      if (in_->size() > 0) break;
    }
    if (in_->size() > 0) {
      const size_t have = in_->gather(sizeof kXzMagic);
      if (have < sizeof kXzMagic || std::memcmp(in_->data(), kXzMagic, sizeof kXzMagic) != 0)
        in_->fail(CompressedFault::kTrailingGarbage);
    }
    if (padding % 4 != 0)
      in_->fail(CompressedFault::kCorrupt, "stream padding is not a multiple of four bytes");
    if (in_->size() == 0) return false;
    lzma_end(&stream_);
    start_stream();
    return true;
  }

  static const char* reason(lzma_ret result) {
    switch (result) {
      case LZMA_FORMAT_ERROR: return "invalid stream header";
      case LZMA_OPTIONS_ERROR: return "unsupported options";
      case LZMA_DATA_ERROR: return "invalid data or check mismatch";
      case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
      default: return "invalid data";
    }
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool in_stream_ = true;
};

std::unique_ptr<FormatDecoder> make_decoder(Compression compression, InputBuffer* input,
                                            bool first = true) {
  switch (compression) {
    case Compression::kGzip: return std::make_unique<GzipDecoder>(input, first);
    case Compression::kBzip2: return std::make_unique<Bzip2Decoder>(input);
    case Compression::kXz: return std::make_unique<XzDecoder>(input);
    case Compression::kZstd: return std::make_unique<ZstdDecoder>(input, first);
    case Compression::kNone: break;
  }
  return nullptr;
}

// Text decoded ahead: a few slots that the decoding thread fills in turn and the reader empties
// in the same order.
constexpr int kSlots = 4;
constexpr size_t kSlotSize = size_t{256} << 10;

// ---- Pieces decoded side by side ----
//
// A regular file of several zstd frames, or of gzip members that give their sizes (BGZF's BSIZE
// field), is split into pieces at frame or member boundaries found from the headers alone, each
// piece decoded on a thread of its own by the same decoder as a whole file, and the pieces'
// text handed out in file order. A piece that ends cleanly gives the text a decode of the whole
// file gives for its bytes. Where the headers cannot be followed (damage, data cut short, bytes
// after the last frame), the rest of the file is one last piece. A piece that meets a fault is
// decoded again from its start to the end of the file on the reading thread, its text handed out
// already passed over: the file then meets the fault, and the text before it, exactly as a
// decode on one thread does.

constexpr int64_t kPieceBytes = int64_t{1} << 20;    // the compressed bytes a piece aims at
constexpr int64_t kPieceText = int64_t{4} << 20;     // and the text, where headers give it
constexpr size_t kChunkSize = size_t{256} << 10;     // text is handed on in chunks of this
// Held at most for one piece unread: 10 MiB, more than a frame of pzstd's holds (8 MiB), so
// that a whole frame is decoded ahead; a larger one is decoded as the reader takes its text.
constexpr size_t kPieceChunks = 40;

// Reads up to `size` bytes of the file at `offset` (from input.start), fewer only at its end.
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

// The end of the piece that begins at `at`: after whole frames or members, or the end of the
// file where their headers cannot be followed.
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

struct Chunk {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

struct Piece {
  int64_t begin = 0, end = 0;
  std::deque<Chunk> chunks;  // decoded, not yet taken by the reader
  bool done = false;         // its decoder has stopped: at its end, or at `fault`
  std::exception_ptr fault;
};


}  // namespace

struct DecompressorState {
  DecompressorState(Compression compression, CompressedInput input)
      : ahead(input.decode_ahead), format(compression), whole(input),
        in(std::move(input), compression, &compressed_read),
        decoder(make_decoder(compression, &in)) {}

  // ---- Pieces side by side ----

  // Whether the file is to be decoded in pieces: a regular file of more than one piece, in a
  // format whose boundaries its headers give.
  bool worth_pieces() {
    if (threads < 2 || !ahead || !whole.regular_file || whole.end < 0) return false;
    if (format != Compression::kZstd && format != Compression::kGzip) return false;
    file_size = whole.end - whole.start;
    return piece_end(format, whole, 0, file_size, piece_bytes) < file_size;
  }

  // Whether the file is one gzip member or more to be decoded in stretches (inflate_stretches.h);
  // if so, the decode is begun.
  bool worth_stretches() {
    if (threads < 2 || !ahead || !whole.regular_file || whole.end < 0) return false;
    if (format != Compression::kGzip) return false;
    file_size = whole.end - whole.start;
    if (file_size < 2 * stretch_bytes) return false;
    const int64_t header = gzip_header_size(whole, file_size);
    if (header < 0) return false;
    stretches = std::make_unique<InflateStretches>(whole, file_size, header, threads,
                                                   stretch_bytes, &compressed_read);
    return true;
  }

  // After the stretches' text: the rest of the file (members after the first, or bytes that
  // begin none) decoded here; or, where the decode in stretches stopped short, the whole file
  // from its start, past the text handed out.
  void end_stretches() {
    in_stretches = false;
    const bool checked = stretches->whole();
    const int64_t member_end = stretches->member_end();
    handed = checked ? 0 : stretches->text_handed();
    const int64_t counted_bytes = stretches->bytes_counted();
    stretches.reset();
    if (checked && member_end >= file_size) {
      ahead = false;
      ended = true;
      return;
    }
    // The progress count goes on from the bytes the stretches counted.
    redo_from(checked ? member_end : 0, &compressed_read, checked ? 0 : counted_bytes);
  }

  // A decoding thread (`changed` wakes them): takes the next piece, one more than there are
  // threads at most ahead of the reader, finds its end and decodes it into chunks, no more than
  // kPieceChunks ahead of the reader, until every piece is taken or the reader stops.
  void decode_pieces() {
    for (;;) {
      Piece* piece;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
          return stop || next_begin >= file_size ||
                 pieces.size() < static_cast<size_t>(threads) + 1;
        });
        if (stop || next_begin >= file_size) return;
        pieces.push_back(std::make_unique<Piece>());
        piece = pieces.back().get();
        piece->begin = next_begin;
        piece->end = piece_end(format, whole, next_begin, file_size, piece_bytes);
        next_begin = piece->end;
        text_ready.notify_one();
      }
      decode_piece(piece);
    }
  }

  void decode_piece(Piece* piece) {
    std::exception_ptr fault;
    try {
      CompressedInput input = whole;
      input.start = whole.start + piece->begin;
      InputBuffer bytes(std::move(input), format, &compressed_read, piece->end - piece->begin);
      const std::unique_ptr<FormatDecoder> piece_decoder =
          make_decoder(format, &bytes, piece->begin == 0);
      for (;;) {
        Chunk chunk;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stop || piece->chunks.size() < kPieceChunks; });
          if (stop) return;
          if (!spare.empty()) {
            chunk.data = std::move(spare.back());
            spare.pop_back();
          }
        }
        if (chunk.data == nullptr) chunk.data.reset(new char[kChunkSize]);
        chunk.size = piece_decoder->decode(reinterpret_cast<unsigned char*>(chunk.data.get()),
                                           kChunkSize);
        std::lock_guard lock(mutex);
        if (chunk.size == 0) break;
        piece->chunks.push_back(std::move(chunk));
        if (piece == pieces.front().get()) text_ready.notify_one();
      }
    } catch (...) {
      fault = std::current_exception();
    }
    std::lock_guard lock(mutex);
    piece->fault = fault;
    piece->done = true;
    text_ready.notify_one();
  }

  void stop_threads() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      changed.notify_all();
      text_ready.notify_all();
    }
    for (std::thread& worker : workers) worker.join();
    workers.clear();
  }

  // The reader's side: the pieces' text in file order. Returns false once the text has all been
  // handed out, or when a piece met a fault and the rest is decoded here (`redo`).
  bool next_chunk() {
    std::unique_lock lock(mutex);
    if (held.data != nullptr) spare.push_back(std::move(held.data));
    for (;;) {
      text_ready.wait(lock, [&] {
        return !pieces.empty() ? !pieces.front()->chunks.empty() || pieces.front()->done
                               : next_begin >= file_size;
      });
      if (pieces.empty()) return false;
      Piece& front = *pieces.front();
      if (!front.chunks.empty()) {
        held = std::move(front.chunks.front());
        front.chunks.pop_front();
        handed += held.size;
        held_at = 0;
        // Only the thread of a piece that was full waits for this.
        if (front.chunks.size() + 1 == kPieceChunks) changed.notify_all();
        return true;
      }
      if (front.fault) {
        const int64_t begin = front.begin;
        lock.unlock();
        redo_from(begin);
        return false;
      }
      pieces.pop_front();
      handed = 0;
      changed.notify_all();
    }
  }

  // Decodes from `begin` to the end of the file here, as the whole file's decoder would from
  // there, passing over the text already handed out of the piece that begins there. The bytes
  // read are counted in `counter` (none: not counted), but for the first `counted_before`.
  void redo_from(int64_t begin, std::atomic<int64_t>* counter = nullptr,
                 int64_t counted_before = 0) {
    stop_threads();
    pieces.clear();
    in_pieces = false;
    ahead = false;
    CompressedInput input = whole;
    input.start = whole.start + begin;
    redo_in = std::make_unique<InputBuffer>(std::move(input), format,
                                            counter != nullptr ? counter : &redo_read);
    redo_in->leave_uncounted(counted_before);
    decoder = make_decoder(format, redo_in.get(), begin == 0);
    std::unique_ptr<char[]> scratch(new char[kChunkSize]);
    try {
      for (uint64_t skip = handed; skip > 0;) {
        const size_t n = decoder->decode(reinterpret_cast<unsigned char*>(scratch.get()),
                                         static_cast<size_t>(std::min<uint64_t>(skip, kChunkSize)));
        if (n == 0) break;
        skip -= n;
      }
    } catch (...) {
      error = std::current_exception();
      ended = true;
    }
  }

  size_t read_pieces(char* buffer, size_t size) {
    if (held_at == held.size && !next_chunk()) return 0;
    const size_t n = std::min(size, held.size - held_at);
    std::memcpy(buffer, held.data.get() + held_at, n);
    held_at += n;
    return n;
  }

  // The decoding thread: fills each free slot in turn until the text ends or a fault is met,
  // which is handed to the reader after the text decoded before it.
  void decode_ahead() {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || filled - emptied < kSlots; });
        if (stop) return;
      }
      // The reader holds only slots below `filled`: this one is free.
      const size_t slot = static_cast<size_t>(filled % kSlots);
      size_t n = 0;
      std::exception_ptr fault;
      try {
        n = decoder->decode(reinterpret_cast<unsigned char*>(slots[slot].get()), kSlotSize);
      } catch (...) {
        fault = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (fault || n == 0) {
        error = fault;
        ended = true;
      } else {
        lengths[slot] = n;
        ++filled;
      }
      changed.notify_all();
      if (ended) return;
    }
  }

  size_t read_ahead(char* buffer, size_t size) {
    if (at == length) {
      std::unique_lock lock(mutex);
      if (holding) {
        ++emptied;
        holding = false;
        changed.notify_all();
      }
      changed.wait(lock, [&] { return filled > emptied || ended; });
      if (filled == emptied) {
        if (error) std::rethrow_exception(error);
        return 0;
      }
      const size_t slot = static_cast<size_t>(emptied % kSlots);
      current = slots[slot].get();
      length = lengths[slot];
      at = 0;
      holding = true;
    }
    const size_t n = std::min(size, length - at);
    std::memcpy(buffer, current + at, n);
    at += n;
    return n;
  }

  bool ahead;
  Compression format;
  CompressedInput whole;  // the file, as given
  std::atomic<int64_t> compressed_read{0};  // by every buffer over it but the one below
  std::atomic<int64_t> redo_read{0};        // read again after a fault, not counted twice
  InputBuffer in;
  std::unique_ptr<FormatDecoder> decoder;
  int64_t counted = 0;  // the compressed bytes taken by take_compressed_count

  std::unique_ptr<char[]> slots[kSlots];
  size_t lengths[kSlots] = {};
  std::mutex mutex;
  std::condition_variable changed;
  // Under mutex: slots filled and emptied so far, counted from the start.
  int64_t filled = 0, emptied = 0;
  bool ended = false;  // the thread has stopped: the end of the text, or `error`
  std::exception_ptr error;
  bool stop = false;
  std::thread thread;
  bool started = false;
  // The reader's side: the slot it empties.
  const char* current = nullptr;
  size_t length = 0, at = 0;
  bool holding = false;

  // Pieces side by side (threads > 1).
  int threads = 1;
  int64_t piece_bytes = kPieceBytes;
  bool in_pieces = false;
  int64_t file_size = 0;
  std::vector<std::thread> workers;
  std::condition_variable text_ready;  // wakes the reader
  // Under mutex: the pieces taken, in file order, the first the reader's; where the next one
  // begins; chunks to be used again.
  std::deque<std::unique_ptr<Piece>> pieces;
  int64_t next_begin = 0;
  std::vector<std::unique_ptr<char[]>> spare;
  // The reader's: the chunk it empties, and the text handed out of the first piece so far.
  Chunk held;
  size_t held_at = 0;
  uint64_t handed = 0;
  std::unique_ptr<InputBuffer> redo_in;

  // A gzip member decoded in stretches.
  int64_t stretch_bytes = kStretchBytes;
  bool in_stretches = false;
  std::unique_ptr<InflateStretches> stretches;
};

Decompressor::Decompressor(Compression compression, CompressedInput input)
    : state_(std::make_unique<DecompressorState>(compression, std::move(input))) {}

Decompressor::~Decompressor() {
  if (!state_->workers.empty()) state_->stop_threads();
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
  }
  state_->thread.join();
}

size_t Decompressor::read(char* buffer, size_t size) {
  DecompressorState& s = *state_;
  if (size == 0) return 0;
  if (s.ahead && !s.started) {
    s.started = true;
    if (s.worth_pieces()) {
      for (int i = 0; i < s.threads; ++i) {
        try {
          s.workers.emplace_back(&DecompressorState::decode_pieces, &s);
        } catch (const std::system_error&) {
          break;  // as many threads as could be had
        }
      }
      s.in_pieces = !s.workers.empty();
    } else {
      s.in_stretches = s.worth_stretches();
    }
    if (!s.in_pieces && !s.in_stretches) {
      try {
        for (auto& slot : s.slots) slot.reset(new char[kSlotSize]);
        s.thread = std::thread(&DecompressorState::decode_ahead, &s);
      } catch (const std::system_error&) {
        s.ahead = false;  // no thread to be had: decode here
      }
    }
  }
  if (s.in_pieces) {
    const size_t n = s.read_pieces(buffer, size);
    if (n > 0 || s.in_pieces) return n;
    // A piece met a fault: the rest is decoded below, as on one thread.
  }
  if (s.in_stretches) {
    const size_t n = s.stretches->read(buffer, size);
    if (n > 0) return n;
    s.end_stretches();
  }
  if (s.ahead) return s.read_ahead(buffer, size);
  // Decoded here: a fault is met again by every later read, as it is when decoded ahead.
  if (s.ended) {
    if (s.error) std::rethrow_exception(s.error);
    return 0;
  }
  try {
    const size_t n = s.decoder->decode(reinterpret_cast<unsigned char*>(buffer), size);
    s.ended = n == 0;
    return n;
  } catch (...) {
    s.error = std::current_exception();
    s.ended = true;
    throw;
  }
}

void Decompressor::set_threads(int threads, int64_t piece_bytes) {
  state_->threads = std::max(threads, 1);
  if (piece_bytes > 0) state_->piece_bytes = state_->stretch_bytes = piece_bytes;
}

int64_t Decompressor::take_compressed_count() {
  const int64_t now = state_->compressed_read.load(std::memory_order_relaxed);
  const int64_t n = now - state_->counted;
  state_->counted = now;
  return n;
}

}  // namespace keldo
