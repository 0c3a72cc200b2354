// A report's text made in pieces side by side: threads make the pieces, in order, into a ring
// of a few slots, and the calling thread puts each out as soon as it and those before it are
// made, making one itself whenever no other thread has taken it yet. So the making and the
// writing go on together, in room for a few pieces whatever the report's size, and the text is
// the same bytes on any number of threads. The room of the slots is the caller's: strings for
// lines of text, or a block of fixed room a slot for text written through a pointer.
#ifndef KELDO_TEXT_PIECES_H_
#define KELDO_TEXT_PIECES_H_

#include <cstddef>
#include <functional>
#include <string>

#include "spilled_text.h"

namespace keldo {

// How `pieces` pieces are made on at most `threads` threads: by `makers` threads besides the
// calling one (none for a few pieces), into `slots` slots (at least 1), numbered 0 .. slots - 1.
struct PieceRing {
  size_t pieces = 0;
  size_t makers = 0;
  size_t slots = 1;
};

PieceRing piece_ring(size_t pieces, int threads);

// Puts pieces 0 .. ring.pieces - 1 out in order: make(k, slot) makes piece k into the room of
// `slot`, on any of the ring's threads, and put(k, slot) puts it out, on the calling thread, in
// the order of k; a slot is not made into again until its piece has been put. An exception of
// either is rethrown here once every thread has stopped, and no piece after it is put.
void put_pieces(const PieceRing& ring, const std::function<void(size_t, size_t)>& make,
                const std::function<void(size_t, size_t)>& put);

// Puts pieces 0 .. pieces - 1 into *text in order, piece k appended to a string by
// make(k, &piece), on at most `threads` threads. An exception of make is rethrown here once
// every thread has stopped.
void put_text_pieces(SpilledText* text, size_t pieces, int threads,
                     const std::function<void(size_t, std::string*)>& make);

}  // namespace keldo

#endif  // KELDO_TEXT_PIECES_H_
