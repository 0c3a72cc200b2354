// Text as the html report writes it: labels and names made into valid UTF-8 with nothing a
// page cannot show, then escaped for HTML; and the numbers of its tables.
#ifndef KELDO_HTML_TEXT_H_
#define KELDO_HTML_TEXT_H_

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "number_text.h"
#include "utf8_text.h"

namespace keldo {

// `text` as valid UTF-8 for a page: a byte that does not begin a valid UTF-8 sequence is read
// as Latin-1, and a control character (U+0000 to U+001F, U+007F to U+009F: a tab, a line feed)
// is shown as a space, as a label on one line of a table.
inline std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t length = utf8_sequence(text, i);
    if (length == 0) {
      if (c < 0xA0) {
        out.push_back(' ');
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
      ++i;
      continue;
    }
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      out.push_back(' ');  // U+0080 to U+009F
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// Appends shown text (or any valid UTF-8) escaped for an element's text or a quoted
// attribute's value.
inline void append_escaped(std::string* out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '"': out->append("&quot;"); break;
      case '\'': out->append("&#39;"); break;
      default: out->push_back(c);
    }
  }
}

// Appends any label or name: shown_text, escaped.
inline void append_html(std::string* out, std::string_view text) {
  append_escaped(out, shown_text(text));
}

// The characters of valid UTF-8 text.
inline size_t characters_of(std::string_view text) {
  size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// The first `characters` characters of shown text, the last of them an ellipsis in place of
// the rest when it is longer.
inline std::string cut_text(const std::string& text, size_t characters) {
  if (characters == 0 || characters_of(text) <= characters) return text;
  size_t kept = 0, i = 0;
  for (; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && kept++ == characters - 1) break;
  return text.substr(0, i) + "\xE2\x80\xA6";
}

// A number by a printf pattern; one that is not finite (the share of a total of 0) is shown
// as an en dash, and a zero without its sign.
inline std::string html_number(const char* pattern, double value) {
  if (!std::isfinite(value)) return "\xE2\x80\x93";
  char text[64];
  std::snprintf(text, sizeof text, pattern, value == 0 ? 0.0 : value);
  return text;
}

}  // namespace keldo

#endif  // KELDO_HTML_TEXT_H_
