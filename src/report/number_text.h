// Numbers as the reports other than the classic ones write them: integers in full, and other
// numbers as the shortest text that reads back as the same double.
#ifndef KELDO_NUMBER_TEXT_H_
#define KELDO_NUMBER_TEXT_H_

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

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

// A number's text ("-1234567.25", "+23014") with a comma between each group of three digits
// of its whole part, the digits after its sign up to the first that is not one
// ("-1,234,567.25", "+23,014").
inline std::string grouped(std::string_view number) {
  const size_t sign = !number.empty() && (number[0] == '-' || number[0] == '+') ? 1 : 0;
  size_t end = sign;
  while (end < number.size() && number[end] >= '0' && number[end] <= '9') ++end;
  std::string out(number.substr(0, sign));
  for (size_t i = sign; i < end; ++i) {
    if (i > sign && (end - i) % 3 == 0) out.push_back(',');
    out.push_back(number[i]);
  }
  out.append(number.substr(end));
  return out;
}

// A whole number with a comma between each group of three digits: "23,014", "-1,000".
inline std::string thousands(int64_t value) { return grouped(std::to_string(value)); }

}  // namespace keldo

#endif  // KELDO_NUMBER_TEXT_H_
