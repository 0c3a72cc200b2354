/*
 * Cuts SPSS syntax into commands, one per call, and reads typed values back out of a command's
 * tokens. A Reader carries its position and line count from call to call, so its commands come out
 * in text order. The take functions work on a finished command through an index that moves only on
 * success, so a caller can try another reader at the same place after a false.
 */
#include "spss_tokens.h"

#include <algorithm>

#include "text.h"

namespace keldo::spss {

namespace {

bool is_word_start(char c) {
  // Bytes from 0x80 up count as letters, which keeps UTF-8 names whole. The cast matters: where
  // char is signed, such bytes are negative and the comparison would fail.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#' || c == '$' || c == '@' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// A period that is the text's last character ends its command too, and a carriage return counts as
// a blank, so CRLF lines work.
bool Reader::ends_command(size_t p) const {
  for (size_t q = p + 1; q < text.size() && text[q] != '\n'; ++q)
    if (!is_space(text[q])) return false;
  return true;
}

bool Reader::next_command(Command* command) {
  command->clear();
  for (;;) {
    while (at < text.size() && is_space(text[at])) {
      if (text[at] == '\n') ++line;
      ++at;
    }
    // A last command without a period is still returned; the call after it finds nothing and
    // returns false.
    if (at >= text.size()) return !command->empty();
    const char c = text[at];
    if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      const size_t end = text.find("*/", at + 2);
      const size_t stop = end == std::string_view::npos ? text.size() : end + 2;
      // Line feeds inside the comment are counted, or later tokens would carry line numbers that
      // are too low.
      line += std::count(text.begin() + static_cast<long>(at),
                         text.begin() + static_cast<long>(stop), '\n');
      at = stop;
      continue;
    }
    if (c == '.' && ends_command(at)) {
      ++at;
      // A period with no tokens before it is passed over, so true always comes with at least one
      // token.
      if (!command->empty()) return true;
      continue;
    }
    if (c == '\'' || c == '"') {
      const long started = line;
      std::string value;
      size_t p = at + 1;
      for (;;) {
        if (p >= text.size() || text[p] == '\n') throw bad(started, "a string is not closed");
        if (text[p] == c) {
          // A doubled quote stands for one: 'it''s' gives it's.
          if (p + 1 < text.size() && text[p + 1] == c) {
            value.push_back(c);
            p += 2;
            continue;
          }
          break;
        }
        value.push_back(text[p++]);
      }
      at = p + 1;
      command->push_back({TokenKind::kString, std::move(value), started});
      continue;
    }
    if (is_digit(c) || (c == '.' && at + 1 < text.size() && is_digit(text[at + 1]))) {
      size_t p = at;
      while (p < text.size() && is_digit(text[p])) ++p;
      // In "12." at a line's end the period is left to end the command; "12.5" is taken whole.
      if (p < text.size() && text[p] == '.' && !ends_command(p)) {
        ++p;
        while (p < text.size() && is_digit(text[p])) ++p;
      }
      command->push_back({TokenKind::kNumber, std::string(text.substr(at, p - at)), line});
      at = p;
      continue;
    }
    if (is_word_start(c)) {
      size_t p = at;
      // A period stays in a word only when a word character follows: "a.b" is one word, "a." is a
      // word and a period.
      while (p < text.size() &&
             (is_word_char(text[p]) ||
              (text[p] == '.' && p + 1 < text.size() && is_word_char(text[p + 1]))))
        ++p;
      command->push_back({TokenKind::kWord, lower_case(text.substr(at, p - at)), line});
      at = p;
      continue;
    }
    // A comment command runs to its period: its text is never tokenised.
    if (c == '*' && command->empty()) {
      // Stops on the period without taking it; the next pass consumes it as the end of an empty
      // command.
      while (at < text.size() && !(text[at] == '.' && ends_command(at))) {
        if (text[at] == '\n') ++line;
        ++at;
      }
      continue;
    }
    // Each token here is one character, so ">=" becomes two.
    command->push_back({TokenKind::kPunct, std::string(1, c), line});
    ++at;
  }
}

bool is_word(const Command& c, size_t i, std::string_view word) {
  return i < c.size() && c[i].kind == TokenKind::kWord && c[i].text == word;
}
bool is_punct(const Command& c, size_t i, char p) {
  return i < c.size() && c[i].kind == TokenKind::kPunct && c[i].text[0] == p;
}

bool take_integer(const Command& c, size_t* i, long long* value, const Reader& reader,
                  std::string_view what) {
  size_t j = *i;
  const bool negative = is_punct(c, j, '-');
  if (negative) ++j;
  if (j >= c.size() || c[j].kind != TokenKind::kNumber) return false;
  // Tested before the conversion, so an oversized number throws instead of returning false.
  if (dictionary_units_too_large(c[j].text, 0))
    throw reader.bad(c[j].line, std::string(what) + (negative ? "-" : "") + c[j].text +
                                    " is too large");
  if (!dictionary_units(c[j].text, 0, value)) return false;
  if (negative) *value = -*value;
  *i = j + 1;
  return true;
}

// The number's text is not converted: '-' then 007 gives "-007".
bool take_value(const Command& c, size_t* i, std::string* value, bool* is_string) {
  size_t j = *i;
  if (j < c.size() && c[j].kind == TokenKind::kString) {
    *value = c[j].text;
    *is_string = true;
    *i = j + 1;
    return true;
  }
  const bool negative = is_punct(c, j, '-');
  if (negative) ++j;
  if (j >= c.size() || c[j].kind != TokenKind::kNumber) return false;
  *value = (negative ? "-" : "") + c[j].text;
  *is_string = false;
  *i = j + 1;
  return true;
}

bool take_label(const Command& c, size_t* i, std::string* label) {
  if (*i >= c.size() || c[*i].kind != TokenKind::kString) return false;
  *label = c[(*i)++].text;
  // A '+' is consumed only with a string after it; otherwise it is left for the caller.
  while (is_punct(c, *i, '+') && *i + 1 < c.size() && c[*i + 1].kind == TokenKind::kString) {
    label->append(c[*i + 1].text);
    *i += 2;
  }
  return true;
}

}  // namespace keldo::spss
