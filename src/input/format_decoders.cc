// The decoders of the four formats, each over the libraries' streaming interfaces.
#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "decoding.h"
#include "fatal.h"

namespace keldo::decoding {

namespace {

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
// the format allows stream padding, zero bytes in multiples of four. On more than one thread a
// stream is decoded by liblzma's threaded decoder, which decodes the blocks whose headers give
// their sizes (as multi-threaded compressors write them) side by side and hands out their text,
// and meets any fault, in order, as the decoder on one thread does; a stream of one block, or of
// blocks without sizes, it decodes on one thread. Its memory is held to kXzThreadMemory a thread:
// each block in flight holds its text, its compressed bytes and the dictionary of its decoder,
// and a block that does not fit waits for one to finish.
class XzDecoder final : public FormatDecoder {
 public:
  explicit XzDecoder(InputBuffer* input) : FormatDecoder(input) { start_stream(); }
  ~XzDecoder() override { lzma_end(&stream_); }

  void use_threads(int threads) override {
    if (threads_ == threads || began_) return;
    threads_ = threads;
    lzma_end(&stream_);
    start_stream();
  }

  void decode_into(unsigned char* out, size_t size, size_t& done) override {
    began_ = true;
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
    lzma_ret result = LZMA_PROG_ERROR;
    if (threads_ > 1) {
      lzma_mt options{};
      options.threads = static_cast<uint32_t>(threads_);
      options.memlimit_threading = kXzThreadMemory * static_cast<uint64_t>(threads_);
      options.memlimit_stop = UINT64_MAX;
      result = lzma_stream_decoder_mt(&stream_, &options);
      if (result != LZMA_OK) {
        // No threads to be had: on this one.
        lzma_end(&stream_);
        stream_ = LZMA_STREAM_INIT;
      }
    }
    if (result != LZMA_OK) result = lzma_stream_decoder(&stream_, UINT64_MAX, 0);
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
  int threads_ = 1;
  bool began_ = false;  // decode has been called
};

}  // namespace

std::unique_ptr<FormatDecoder> make_decoder(Compression compression, InputBuffer* input,
                                            bool first) {
  switch (compression) {
    case Compression::kGzip: return std::make_unique<GzipDecoder>(input, first);
    case Compression::kBzip2: return std::make_unique<Bzip2Decoder>(input);
    case Compression::kXz: return std::make_unique<XzDecoder>(input);
    case Compression::kZstd: return std::make_unique<ZstdDecoder>(input, first);
    case Compression::kNone: break;
  }
  return nullptr;
}

}  // namespace keldo::decoding
