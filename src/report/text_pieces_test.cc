/*
 * Checks that text made in pieces on several threads comes out exactly as if one thread had made
 * it in order. The first three tests go through put_text_pieces and compare the resulting string,
 * the spilled file or the exception with what is expected. The last calls put_pieces directly,
 * with a flag and a piece number for each slot shared between its making and putting callbacks, so
 * that a slot reused too early or a piece put out of turn shows up.
 */
#include "text_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace keldo {
namespace {

// The number identifies the piece and the run of x's varies its length: piece 9 is "9xx" and a
// line end. Swapped, lost or doubled pieces therefore change the joined text.
std::string piece_text(size_t k) { return std::to_string(k) + std::string(k % 7, 'x') + "\n"; }

TEST(TextPieces, PutsThePiecesInOrderOnAnyNumberOfThreads) {
  for (const size_t pieces : {0, 1, 3, 4, 5, 100, 1000}) {
    std::string want;
    for (size_t k = 0; k < pieces; ++k) want += piece_text(k);
    for (const int threads : {1, 2, 7, 32}) {
      SCOPED_TRACE(testing::Message() << pieces << " pieces, " << threads << " threads");
      SpilledText text;
      // Text already there must stay in front of the pieces, even when there are none.
      text.text = "head\n";
      put_text_pieces(&text, pieces, threads,
                      [](size_t k, std::string* out) { out->append(piece_text(k)); });
      EXPECT_EQ(text.text, "head\n" + want);
    }
  }
}

TEST(TextPieces, WritesToAFileAsTheTextGrows) {
  // Pieces of 100 kB: the text is written out a megabyte or so at a time, in order.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  SpilledText text;
  text.file = file;
  // Neighbouring pieces hold different letters, so two put in the wrong order are seen; piece 26
  // starts again at 'a'.
  put_text_pieces(&text, 50, 4, [](size_t k, std::string* out) {
    out->append(100000, static_cast<char>('a' + k % 26));
  });
  // The 5,000,000 bytes cannot all be waiting in memory; finish then writes out what still is, and
  // must come before the file is read back.
  EXPECT_LT(text.text.size(), 2 * kSpillBytes);
  text.finish();
  std::rewind(file);
  std::string written(5000000, '\0');
  ASSERT_EQ(std::fread(written.data(), 1, written.size(), file), written.size());
  // The read above would not notice surplus bytes, so the end of the file is checked as well.
  EXPECT_EQ(std::fgetc(file), EOF);
  for (size_t k = 0; k < 50; ++k)
    ASSERT_EQ(written.substr(k * 100000, 100000), std::string(100000, static_cast<char>('a' + k % 26)));
  std::fclose(file);
}

TEST(TextPieces, RethrowsWhatAPieceThrewOnceEveryThreadHasStopped) {
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    SpilledText text;
    EXPECT_THROW(put_text_pieces(&text, 500, threads,
                                 [](size_t k, std::string* out) {
                                   if (k == 123) throw std::runtime_error("piece 123");
                                   out->append(piece_text(k));
                                 }),
                 std::runtime_error);
  }
}

// Pieces put straight from the ring: each in order, none into a slot whose piece is still to be
// put, and none after one whose making or putting failed.
TEST(PutPieces, PutsInOrderAndStopsAtAFailure) {
  // Larger than any piece number used here, so it matches no piece, and std::min with a real piece
  // number gives the real one.
  constexpr size_t kNone = SIZE_MAX;
  struct Case {
    const char* name;
    size_t pieces;
    int threads;
    size_t make_fails, put_fails;  // the piece whose making or putting throws, or kNone
  };
  static const Case kCases[] = {
      {"none", 0, 8, kNone, kNone},
      {"a few, made here", 3, 8, kNone, kNone},
      {"fewer than the slots", 5, 8, kNone, kNone},
      {"many times the slots", 2000, 5, kNone, kNone},
      {"one thread", 50, 1, kNone, kNone},
      {"the first piece's making fails", 200, 4, 0, kNone},
      {"a making fails", 2000, 6, 777, kNone},
      {"a making fails, made here", 3, 6, 1, kNone},
      {"the last piece's making fails", 100, 3, 99, kNone},
      {"a putting fails", 2000, 6, kNone, 555},
      {"the first putting fails", 100, 3, kNone, 0},
      {"a putting fails on one thread", 40, 1, kNone, 17},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PieceRing ring = piece_ring(c.pieces, c.threads);
    ASSERT_GE(ring.slots, 1u);
    // The calling thread makes pieces too, so it takes one of the threads: 5 threads allow at most
    // 4 makers, and 1 thread allows none.
    EXPECT_LT(ring.makers, static_cast<size_t>(std::max(1, c.threads)));
    const std::unique_ptr<std::atomic<bool>[]> held(new std::atomic<bool>[ring.slots]);
    for (size_t slot = 0; slot < ring.slots; ++slot) held[slot] = false;
    // Not atomic: put_pieces has to order the making of a piece before its putting for this to be
    // read without a race.
    std::vector<size_t> piece_of(ring.slots);
    std::atomic<bool> made_into_held{false};
    std::vector<size_t> put;
    const auto run = [&] {
      put_pieces(
          ring,
          [&](size_t k, size_t slot) {
            if (k == c.make_fails) throw std::runtime_error("making");
            // exchange returns the old flag, so true here means the slot's last piece had not been
            // put yet.
            if (held[slot].exchange(true)) made_into_held = true;
            piece_of[slot] = k;
          },
          [&](size_t k, size_t slot) {
            if (k == c.put_fails) throw std::runtime_error("putting");
            EXPECT_EQ(piece_of[slot], k);
            put.push_back(k);
            // Frees the slot only after its piece number has been compared; put needs no lock
            // because it runs on the calling thread alone.
            held[slot] = false;
          });
    };
    // No case sets both failures, so the smaller is the one that is set, or kNone.
    const size_t fails = std::min(c.make_fails, c.put_fails);
    if (fails == kNone)
      run();
    else
      EXPECT_THROW(run(), std::runtime_error);
    EXPECT_FALSE(made_into_held);
    // Every piece before a failed putting has been put; of those before a failed making, the
    // ones made before it was found.
    if (fails == kNone || c.put_fails < c.make_fails)
      EXPECT_EQ(put.size(), fails == kNone ? c.pieces : fails);
    else
      EXPECT_LE(put.size(), fails);
    for (size_t k = 0; k < put.size(); ++k) ASSERT_EQ(put[k], k);
  }
}

}  // namespace
}  // namespace keldo
