#include "text_pieces.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace keldo {

PieceRing piece_ring(size_t pieces, int threads) {
  // A few pieces are made here alone: a thread would cost more than they do.
  constexpr size_t kFewPieces = 4;
  PieceRing ring;
  ring.pieces = pieces;
  ring.makers =
      pieces < kFewPieces ? 0 : std::min(pieces, static_cast<size_t>(std::max(1, threads))) - 1;
  ring.slots = ring.makers == 0 ? 1 : std::min(pieces, 2 * (ring.makers + 1));
  return ring;
}

void put_pieces(const PieceRing& ring, const std::function<void(size_t, size_t)>& make,
                const std::function<void(size_t, size_t)>& put) {
  const size_t pieces = ring.pieces, slots = ring.slots;
  if (ring.makers == 0) {
    for (size_t k = 0; k < pieces; ++k) {
      make(k, 0);
      put(k, 0);
    }
    return;
  }
  // Of each slot: made, 1 + the last piece made in it; freed, how many of its pieces have been
  // put. next: the first piece no thread has taken. (Four bytes each, which a thread waits on
  // without a lock.)
  std::vector<std::atomic<uint32_t>> made(slots), freed(slots);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // the first thrown
  std::mutex error_lock;
  // Keeps the error and stops every thread: no more pieces are taken, and none waits.
  const auto fail = [&](std::exception_ptr thrown) {
    {
      const std::lock_guard<std::mutex> hold(error_lock);
      if (!error) error = thrown;
    }
    failed = true;
    next = pieces;
    for (size_t slot = 0; slot < slots; ++slot) {
      freed[slot] = UINT32_MAX;
      freed[slot].notify_all();
      made[slot] = UINT32_MAX;
      made[slot].notify_all();
    }
  };
  const auto make_in_slot = [&](size_t piece) {
    const size_t slot = piece % slots;
    make(piece, slot);
    made[slot] = static_cast<uint32_t>(piece + 1);
    made[slot].notify_all();
  };
  // A maker takes the first piece no thread has taken, once the pieces made in its slot
  // before have been put, and so on.
  const auto make_pieces = [&] {
    try {
      for (size_t piece; !failed && (piece = next.fetch_add(1)) < pieces;) {
        std::atomic<uint32_t>& slot_freed = freed[piece % slots];
        const uint32_t round = static_cast<uint32_t>(piece / slots);
        for (uint32_t f = slot_freed; !failed && f < round; f = slot_freed) slot_freed.wait(f);
        if (failed) return;
        make_in_slot(piece);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  };
  // The first maker starts the others, so that this thread goes on at once.
  std::vector<std::thread> others;
  std::thread first;
  try {
    first = std::thread([&] {
      try {
        others.reserve(ring.makers - 1);
        for (size_t k = 1; k < ring.makers; ++k) others.emplace_back(make_pieces);
      } catch (...) {
        // No more threads to be had: those there are make the rest.
      }
      make_pieces();
      for (std::thread& thread : others) thread.join();
    });
  } catch (const std::system_error&) {
    // No thread to be had: this one makes every piece.
  }
  try {
    for (size_t piece = 0; piece < pieces && !failed; ++piece) {
      const size_t slot = piece % slots;
      size_t unclaimed = piece;
      if (next.compare_exchange_strong(unclaimed, piece + 1)) {
        make_in_slot(piece);
      } else {
        const uint32_t done = static_cast<uint32_t>(piece + 1);
        for (uint32_t m = made[slot]; !failed && m != done; m = made[slot]) made[slot].wait(m);
        if (failed) break;
      }
      put(piece, slot);
      freed[slot] = static_cast<uint32_t>(piece / slots + 1);
      freed[slot].notify_all();
    }
  } catch (...) {
    fail(std::current_exception());
  }
  if (first.joinable()) first.join();
  if (error) std::rethrow_exception(error);
}

void put_text_pieces(SpilledText* text, size_t pieces, int threads,
                     const std::function<void(size_t, std::string*)>& make) {
  const PieceRing ring = piece_ring(pieces, threads);
  std::vector<std::string> room(ring.slots);
  put_pieces(
      ring,
      [&](size_t k, size_t slot) {
        room[slot].clear();
        make(k, &room[slot]);
      },
      [&](size_t, size_t slot) { text->put(room[slot]); });
}

}  // namespace keldo
