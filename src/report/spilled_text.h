// A report's text as it is made, written out to its file a megabyte at a time, so that a report
// of many cells is never held whole; without a file, all of it is kept (a report made as a
// string). A write that fails leaves errno and the file's error flag set, which the driver
// finds once the report is out.
#ifndef KELDO_SPILLED_TEXT_H_
#define KELDO_SPILLED_TEXT_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace keldo {

constexpr size_t kSpillBytes = size_t{1} << 20;

struct SpilledText {
  std::string text;
  FILE* file = nullptr;  // none: the text is kept
  // Writes out what has been made once it comes to kSpillBytes.
  void spill() {
    if (file != nullptr && text.size() >= kSpillBytes) finish();
  }
  // Writes out what has been made.
  void finish() {
    if (file == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), file);
    text.clear();
  }
  // Adds a piece made apart, written straight out (after what was made before) when there is a
  // file.
  void put(std::string_view piece) {
    if (file == nullptr) {
      text.append(piece);
      return;
    }
    finish();
    std::fwrite(piece.data(), 1, piece.size(), file);
  }
};

}  // namespace keldo

#endif  // KELDO_SPILLED_TEXT_H_
