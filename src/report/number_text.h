// Numbers as the reports other than the classic ones write them: integers in full, and other
// numbers as the shortest text that reads back as the same double.
#ifndef KELDO_NUMBER_TEXT_H_
#define KELDO_NUMBER_TEXT_H_

#include <charconv>
#include <cstdint>
#include <string>

#include "weight_field.h"

namespace keldo {

inline void append_number(std::string* out, int64_t value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out->append(text, end);
}

inline void append_number(std::string* out, double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out->append(text, end);
}

inline void append_number(std::string* out, int value) {
  append_number(out, static_cast<int64_t>(value));
}

}  // namespace keldo

#endif  // KELDO_NUMBER_TEXT_H_
