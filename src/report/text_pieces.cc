#include "text_pieces.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "scan.h"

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
  // Stops every thread: no more pieces are taken, and none waits.
  const auto fail = [&] {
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
  run_parallel(static_cast<int>(ring.makers + 1), [&](int task) {
    try {
      if (task > 0) {
        for (size_t piece; !failed && (piece = next.fetch_add(1)) < pieces;) {
          // The piece's slot is free once the pieces made in it before have been put.
          std::atomic<uint32_t>& slot_freed = freed[piece % slots];
          const uint32_t round = static_cast<uint32_t>(piece / slots);
          for (uint32_t f = slot_freed; !failed && f < round; f = slot_freed) slot_freed.wait(f);
          if (failed) return;
          make_in_slot(piece);
        }
        return;
      }
      for (size_t piece = 0; piece < pieces && !failed; ++piece) {
        const size_t slot = piece % slots;
        size_t unclaimed = piece;
        if (next.compare_exchange_strong(unclaimed, piece + 1)) {
          make_in_slot(piece);
        } else {
          const uint32_t done = static_cast<uint32_t>(piece + 1);
          for (uint32_t m = made[slot]; !failed && m != done; m = made[slot]) made[slot].wait(m);
          if (failed) return;
        }
        put(piece, slot);
        freed[slot] = static_cast<uint32_t>(piece / slots + 1);
        freed[slot].notify_all();
      }
    } catch (...) {
      fail();
      throw;
    }
  });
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
