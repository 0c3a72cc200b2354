#include "inflate_indexed.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "inflate_decode.h"
#include "piece_bounds.h"

namespace keldo {

namespace {

constexpr size_t kInputBytes = size_t{1} << 20;  // compressed bytes read at a time
constexpr size_t kRefillBelow = size_t{64} << 10;  // read more once fewer are left unread
constexpr size_t kOutputBytes = size_t{256} << 10;  // text handed to the sink at a time

enum class PieceEnd { kDone, kStopped, kFailed };

struct IndexedRun {
  const CompressedInput* input;
  const GzipIndex* index;
  TextSink* sink;
  std::atomic<int64_t>* counter;
  std::atomic<size_t> next_piece{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> stopped{false}, failed{false};
  std::vector<uint32_t> crcs;  // each piece's, written by the thread that decodes it

  size_t pieces() const { return index->points.size(); }
  uint64_t text_end(size_t piece) const {
    return piece + 1 < pieces() ? index->points[piece + 1].text_offset : index->text_size;
  }
  // The compressed bytes counted for a piece: from its point's byte (the file's start for the
  // first) to the next point's (the file's end for the last).
  int64_t bytes_of(size_t piece) const {
    const auto from = static_cast<int64_t>(piece == 0 ? 0 : index->points[piece].bit / 8);
    const auto to = static_cast<int64_t>(piece + 1 < pieces() ? index->points[piece + 1].bit / 8
                                                              : index->key.size);
    return to - from;
  }
};

// One thread's decoder: an ISA-L state, the compressed bytes it reads and the text it makes.
struct PieceDecoder {
  IndexedRun* run;
  int worker;
  std::unique_ptr<inflate_state> state = std::make_unique<inflate_state>();
  std::unique_ptr<uint8_t[]> input = std::make_unique<uint8_t[]>(kInputBytes);
  std::unique_ptr<uint8_t[]> output = std::make_unique<uint8_t[]>(kOutputBytes);
  std::unique_ptr<uint8_t[]> window = std::make_unique<uint8_t[]>(kDeflateWindow);
  size_t have = 0, at = 0;  // input[at, have) not yet given to ISA-L
  int64_t next_read = 0;    // the file offset after input[have - 1]

  // Keeps at least kRefillBelow bytes unread where the file has them.
  void refill() {
    const auto file_size = static_cast<int64_t>(run->index->key.size);
    if (have - at >= kRefillBelow || next_read >= file_size) return;
    std::memmove(input.get(), input.get() + at, have - at);
    have -= at;
    at = 0;
    const auto want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(kInputBytes - have), file_size - next_read));
    const size_t n = decoding::read_whole_at(*run->input, next_read, input.get() + have, want);
    have += n;
    next_read += static_cast<int64_t>(n);
    if (n < want) next_read = file_size;  // the file is shorter than it was
  }

  // Runs ISA-L on the unread bytes into out[0, room); the text made.
  size_t inflate(uint8_t* out, size_t room, int* result) {
    refill();
    state->next_in = input.get() + at;
    state->avail_in = static_cast<uint32_t>(have - at);
    state->next_out = out;
    state->avail_out = static_cast<uint32_t>(room);
    *result = isal_inflate(state.get());
    at = static_cast<size_t>(state->next_in - input.get());
    return room - state->avail_out;
  }

  PieceEnd decode(size_t piece) {
    const GzipIndex& index = *run->index;
    const RestartPoint& point = index.points[piece];
    if (!unpack_window(point, window.get())) return PieceEnd::kFailed;
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_DEFLATE;
    if (point.window_size > 0 &&
        isal_inflate_set_dict(state.get(), window.get(), point.window_size) != COMP_OK)
      return PieceEnd::kFailed;
    have = at = 0;
    next_read = static_cast<int64_t>(point.bit / 8);
    refill();
    if (const unsigned skip = point.bit % 8; skip != 0) {
      // The point's bits of its first byte start ISA-L's bit buffer.
      if (have == 0) return PieceEnd::kFailed;
      state->read_in = input[0] >> skip;
      state->read_in_length = static_cast<int32_t>(8 - skip);
      at = 1;
    }
    uint64_t left = run->text_end(piece) - point.text_offset;
    uint32_t crc = 0;
    while (left > 0) {
      if (run->stop.load(std::memory_order_relaxed)) return PieceEnd::kStopped;
      int result = 0;
      const size_t made = inflate(output.get(), std::min<uint64_t>(left, kOutputBytes), &result);
      if (result < 0) return PieceEnd::kFailed;
      if (made == 0) {
        // The deflate data ended, or the file did, before the piece's text.
        if (state->block_state == ISAL_BLOCK_FINISH || at == have) return PieceEnd::kFailed;
        continue;
      }
      crc = crc32_gzip_refl(crc, output.get(), made);
      left -= made;
      if (!run->sink->text(worker, static_cast<int64_t>(piece),
                           reinterpret_cast<const char*>(output.get()), made))
        return PieceEnd::kStopped;
    }
    if (piece + 1 == run->pieces() && !ends_at_trailer()) return PieceEnd::kFailed;
    run->crcs[piece] = crc;
    if (!run->sink->piece_done(worker, static_cast<int64_t>(piece))) return PieceEnd::kStopped;
    run->counter->fetch_add(run->bytes_of(piece), std::memory_order_relaxed);
    return PieceEnd::kDone;
  }

  // After the last piece's text: the final block ends there, without more text, and the
  // trailer follows it, the last bytes of the file.
  bool ends_at_trailer() {
    uint8_t spare[64];
    while (state->block_state != ISAL_BLOCK_FINISH) {
      int result = 0;
      const size_t before = at;
      if (inflate(spare, sizeof spare, &result) != 0 || result < 0) return false;
      if (at == before && state->block_state != ISAL_BLOCK_FINISH) return false;
    }
    const int64_t unread_bits = state->read_in_length;
    const int64_t end_bit = (next_read - static_cast<int64_t>(have - at)) * 8 - unread_bits;
    return (end_bit + 7) / 8 == static_cast<int64_t>(run->index->key.size) - 8;
  }

  void work() {
    for (;;) {
      const size_t piece = run->next_piece.fetch_add(1);
      if (piece >= run->pieces() || run->stop.load()) return;
      PieceEnd end = PieceEnd::kStopped;
      try {
        end = decode(piece);
      } catch (...) {
        end = PieceEnd::kStopped;  // a read that failed, or the sink's: met again on one thread
      }
      if (end == PieceEnd::kDone) continue;
      (end == PieceEnd::kFailed ? run->failed : run->stopped).store(true);
      run->stop.store(true);
      return;
    }
  }
};

}  // namespace

IndexedDecode inflate_indexed(const CompressedInput& input, const GzipIndex& index,
                              int threads, TextSink* sink, std::atomic<int64_t>* counter) {
  // The index is of a file of this size: offsets past it are not read.
  if (input.end < input.start || index.key.size != static_cast<uint64_t>(input.end - input.start))
    return IndexedDecode::kFailed;
  IndexedRun run;
  run.input = &input;
  run.index = &index;
  run.sink = sink;
  run.counter = counter;
  run.crcs.assign(index.points.size(), 0);
  const int workers = std::clamp<int>(threads, 1, static_cast<int>(index.points.size()));
  std::vector<std::unique_ptr<PieceDecoder>> decoders;
  std::vector<std::thread> running;
  try {
    for (int i = 0; i < workers; ++i)
      decoders.push_back(std::make_unique<PieceDecoder>(PieceDecoder{&run, i}));
    for (int i = 1; i < workers; ++i)
      running.emplace_back(&PieceDecoder::work, decoders[static_cast<size_t>(i)].get());
  } catch (const std::system_error&) {
    // As many threads as could be had.
  } catch (const std::bad_alloc&) {
    if (decoders.empty()) return IndexedDecode::kStopped;
  }
  decoders[0]->work();
  for (std::thread& thread : running) thread.join();
  if (run.failed.load()) return IndexedDecode::kFailed;
  if (run.stopped.load()) return IndexedDecode::kStopped;
  uint32_t crc = 0;
  for (size_t i = 0; i < run.pieces(); ++i)
    crc = static_cast<uint32_t>(crc32_combine(
        crc, run.crcs[i], static_cast<z_off_t>(run.text_end(i) - index.points[i].text_offset)));
  const uint64_t trailer = index.key.trailer;
  if (crc != static_cast<uint32_t>(trailer) ||
      static_cast<uint32_t>(index.text_size) != static_cast<uint32_t>(trailer >> 32))
    return IndexedDecode::kFailed;
  return IndexedDecode::kDone;
}

}  // namespace keldo
