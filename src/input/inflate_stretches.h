// The first member of a gzip file decoded on several threads, though its deflate data has no
// points to start from but its beginning. The compressed bytes are cut into stretches; a
// thread looks for the first block boundary in its stretch (a dynamic-Huffman block header
// whose tables are well formed and that decodes a block whole), decodes from there with the
// 32 KiB before it unknown, as markers (inflate_decode.h), and stops at the first dynamic block
// that begins past its stretch. The stretches are then joined in file order: one is taken only
// when the decode before it stopped exactly where it began, so that its text is what a decode
// from the file's start gives there, and its markers are replaced by the last 32 KiB of the
// text before it. The text is handed out in file order, and the member's CRC-32 (of the
// stretches' CRCs combined) and length are checked against its trailer at the end.
//
// Anything else (a stretch whose decode fails or does not join, a marker before the text's
// start, data cut short, a CRC or length that does not match, a read that fails) ends the
// parallel decode where the text is still known good: the caller then decodes the file again
// on one thread, from its start, passing over the text already handed out, and so meets any
// fault with the message and the text before it of a decode on one thread.
#ifndef KELDO_INFLATE_STRETCHES_H_
#define KELDO_INFLATE_STRETCHES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decompress.h"
#include "gzip_index.h"

namespace keldo {

// The compressed bytes a stretch aims at, unless tests choose.
constexpr int64_t kStretchBytes = int64_t{1} << 20;
// The fewest threads worth decoding in stretches: our decoder with markers takes about two and
// a half times the processor time of ISA-L's on one thread, so that fewer threads are slower
// than one.
constexpr int kLeastStretchThreads = 4;

// The size of the header of the gzip member at the start of `input` (a regular file of
// `file_size` bytes), when it is one a parallel decode may start after: deflate, no reserved
// flag bits, and whole. -1 otherwise (the decode on one thread then reads it).
int64_t gzip_header_size(const CompressedInput& input, int64_t file_size);

struct StretchesState;

class InflateStretches {
 public:
  // Decodes the member whose deflate data begins at `deflate_begin` of `input` (a regular file
  // of `file_size` bytes) on `threads` threads, in stretches of `stretch_bytes`; the compressed
  // bytes of the text handed out are added to `counter` as it is.
  // With a `sink`, each stretch's text is handed to it by the thread that resolves it, as it
  // is resolved (a stretch is the sink's piece of its number, thread i its worker i), and the
  // reader only follows the stretches in order (drain).
  // With a `point_spacing`, the starts of stretches at least that much text apart are kept as
  // restart points, their windows compressed by the threads that resolve them, for take_points.
  InflateStretches(const CompressedInput& input, int64_t file_size, int64_t deflate_begin,
                   int threads, int64_t stretch_bytes, std::atomic<int64_t>* counter,
                   TextSink* sink = nullptr, uint64_t point_spacing = 0);
  // Stops the threads and waits for them.
  ~InflateStretches();
  InflateStretches(const InflateStretches&) = delete;
  InflateStretches& operator=(const InflateStretches&) = delete;

  // Up to `size` bytes of the member's text, in order; 0 once the member is checked whole
  // (whole() true) or the parallel decode has stopped short (whole() false).
  size_t read(char* buffer, size_t size);
  bool whole() const;
  // With a sink: follows the stretches to the end of the member, or to where the decode in
  // stretches stops short, as reads would, telling the sink of each stretch that holds no text
  // (on worker `threads`); returns the number after the last stretch joined.
  int64_t drain();
  // The sink told the decode to stop.
  bool sink_stopped() const;
  // After read gave 0: where the member ends (whole), and the text handed out.
  int64_t member_end() const;
  uint64_t text_handed() const;
  // The compressed bytes added to the count so far: those of the text handed out (all of the
  // member once it is checked whole).
  int64_t bytes_counted() const;
  // Once the member is checked whole: the restart points of the text handed out, in order.
  std::vector<RestartPoint> take_points();

 private:
  std::unique_ptr<StretchesState> state_;
};

}  // namespace keldo

#endif  // KELDO_INFLATE_STRETCHES_H_
