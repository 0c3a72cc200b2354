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

// A whole number with a comma between each group of three digits: "23,014", "-1,000".
inline std::string thousands(int64_t value) {
  const std::string digits = std::to_string(value);
  const size_t sign = value < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (size_t i = sign; i < digits.size(); ++i) {
    if (i > sign && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace keldo

#endif  // KELDO_NUMBER_TEXT_H_
