// A report's text made in pieces side by side: threads make the pieces, in order, into a ring
// of a few strings, and the calling thread puts each into the report's text as soon as it and
// those before it are made, making one itself whenever no other thread has taken it yet. So
// the making and the writing go on together, in room for a few pieces whatever the report's
// size, and the text is the same bytes on any number of threads.
#ifndef KELDO_TEXT_PIECES_H_
#define KELDO_TEXT_PIECES_H_

#include <cstddef>
#include <functional>
#include <string>

#include "spilled_text.h"

namespace keldo {

// Puts pieces 0 .. pieces - 1 into *text in order, piece k appended to a string by
// make(k, &piece), on at most `threads` threads. An exception of make is rethrown here once
// every thread has stopped.
void put_text_pieces(SpilledText* text, size_t pieces, int threads,
                     const std::function<void(size_t, std::string*)>& make);

}  // namespace keldo

#endif  // KELDO_TEXT_PIECES_H_
