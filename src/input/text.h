// Letter case as the program changes it: only the letters A to Z and a to z, so that names,
// labels and file names in any other script or encoding pass through unchanged; a text of an
// input file shown on one line of a message, or in quotes; and a text written as it is.
#ifndef KELDO_TEXT_H_
#define KELDO_TEXT_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace keldo {

inline std::string upper_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

inline std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `text` on one line: a control character as its escape (a line feed as \n, a tab as \t, any
// other as \xHH), every other byte as it is.
inline std::string on_one_line(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x").push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// 'text', as messages quote a name or a value.
inline std::string quoted(std::string_view text) {
  std::string out = "'";
  out.append(text).append("'");
  return out;
}

// Writes `text` to `out` as it is, NUL bytes included.
inline void put_text(FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace keldo

#endif  // KELDO_TEXT_H_
