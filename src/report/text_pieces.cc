#include "text_pieces.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#include "scan.h"

namespace keldo {

void put_text_pieces(SpilledText* text, size_t pieces, int threads,
                     const std::function<void(size_t, std::string*)>& make) {
  // A few pieces are made here alone: a thread would cost more than they do.
  constexpr size_t kFewPieces = 4;
  const size_t makers =
      pieces < kFewPieces ? 0 : std::min(pieces, static_cast<size_t>(std::max(1, threads))) - 1;
  if (makers == 0) {
    for (size_t k = 0; k < pieces; ++k) {
      make(k, &text->text);
      text->spill();
    }
    return;
  }
  const size_t slots = 2 * (makers + 1);
  std::vector<std::string> ring(slots);
  // Of each slot: made, 1 + the last piece made in it; freed, how many of its pieces have been
  // put. next: the first piece no thread has taken.
  std::vector<std::atomic<uint64_t>> made(slots), freed(slots);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Stops every thread: no more pieces are taken, and none waits.
  const auto fail = [&] {
    failed = true;
    next = pieces;
    for (size_t slot = 0; slot < slots; ++slot) {
      freed[slot] = UINT64_MAX;
      freed[slot].notify_all();
      made[slot] = UINT64_MAX;
      made[slot].notify_all();
    }
  };
  const auto make_in_slot = [&](size_t piece) {
    const size_t slot = piece % slots;
    ring[slot].clear();
    make(piece, &ring[slot]);
    made[slot] = piece + 1;
    made[slot].notify_all();
  };
  run_parallel(static_cast<int>(makers + 1), [&](int task) {
    try {
      if (task > 0) {
        for (size_t piece; !failed && (piece = next.fetch_add(1)) < pieces;) {
          // The piece's slot is free once the pieces made in it before have been put.
          std::atomic<uint64_t>& slot_freed = freed[piece % slots];
          const uint64_t round = piece / slots;
          for (uint64_t f = slot_freed; !failed && f < round; f = slot_freed) slot_freed.wait(f);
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
          for (uint64_t m = made[slot]; !failed && m != piece + 1; m = made[slot])
            made[slot].wait(m);
          if (failed) return;
        }
        text->text.append(ring[slot]);
        text->spill();
        freed[slot] = piece / slots + 1;
        freed[slot].notify_all();
      }
    } catch (...) {
      fail();
      throw;
    }
  });
}

}  // namespace keldo
