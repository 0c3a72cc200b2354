/*
 * Hands out the text of a compressed file, choosing how to decode it at the first read. That read
 * tries pieces on worker threads, then a stored index, then stretches, then one thread running
 * ahead; failing all of these, decoding runs inside the read itself. A side-by-side way that gives
 * out can pass control down to the later ones within the same call. Thread and piece settings must
 * therefore come before the first read.
 */
#include "decompress.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "decompressor_state.h"

namespace keldo {

Decompressor::Decompressor(Compression compression, CompressedInput input)
    : state_(std::make_unique<DecompressorState>(compression, std::move(input))) {}

Decompressor::~Decompressor() {
  if (!state_->workers.empty()) state_->stop_threads();
  if (!state_->thread.joinable()) return;
  {
    // Setting `stop` under the mutex keeps the notification from falling between the decoding
    // thread's check of it and its wait.
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
  }
  state_->thread.join();
}

size_t Decompressor::read(char* buffer, size_t size) {
  DecompressorState& s = *state_;
  // An empty request must not reach the decoder: its result of 0 would be taken for the end and
  // set `ended`.
  if (size == 0) return 0;
  if (s.ahead && !s.started) {
    s.started = true;
    if (s.read_in_pieces()) {
      for (int i = 0; i < s.threads; ++i) {
        try {
          s.workers.emplace_back(&DecompressorState::decode_pieces, &s);
        } catch (const std::system_error&) {
          break;  // as many threads as could be had
        }
      }
      s.in_pieces = !s.workers.empty();
    } else if (s.open_indexed()) {
      s.in_indexed = true;
    } else {
      s.in_stretches = s.worth_stretches();
    }
    if (!s.in_pieces && !s.in_stretches && !s.in_indexed) {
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
    // Zero with `in_pieces` still set is the end of the text.
    if (n > 0 || s.in_pieces) return n;
    // A piece met a fault: the rest is decoded below, as on one thread.
  }
  if (s.in_indexed) {
    const size_t n = s.indexed->read(buffer, size);
    if (n > 0) return n;
    s.end_indexed();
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
  state_->decoder->use_threads(state_->threads);
  if (piece_bytes > 0) state_->piece_bytes = state_->stretch_bytes = piece_bytes;
}

int64_t Decompressor::take_compressed_count() {
  const int64_t now = state_->compressed_read.load(std::memory_order_relaxed);
  // Totals of 5000 and then 8000 give 5000 and then 3000.
  const int64_t n = now - state_->counted;
  state_->counted = now;
  return n;
}

}  // namespace keldo
