#include "text_pieces.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace keldo {
namespace {

std::string piece_text(size_t k) { return std::to_string(k) + std::string(k % 7, 'x') + "\n"; }

TEST(TextPieces, PutsThePiecesInOrderOnAnyNumberOfThreads) {
  for (const size_t pieces : {0, 1, 3, 4, 5, 100, 1000}) {
    std::string want;
    for (size_t k = 0; k < pieces; ++k) want += piece_text(k);
    for (const int threads : {1, 2, 7, 32}) {
      SCOPED_TRACE(testing::Message() << pieces << " pieces, " << threads << " threads");
      SpilledText text;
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
  put_text_pieces(&text, 50, 4, [](size_t k, std::string* out) {
    out->append(100000, static_cast<char>('a' + k % 26));
  });
  EXPECT_LT(text.text.size(), 2 * kSpillBytes);
  text.finish();
  std::rewind(file);
  std::string written(5000000, '\0');
  ASSERT_EQ(std::fread(written.data(), 1, written.size(), file), written.size());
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

}  // namespace
}  // namespace keldo
