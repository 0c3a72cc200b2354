// The tokens of SPSS syntax, a command at a time: words (lower-cased), numbers, strings and
// punctuation. A command ends at a period that ends its line; comments are the commands that
// begin with '*' or COMMENT, and /* ... */. And the readers of the values commands share.
#ifndef KELDO_SPSS_TOKENS_H_
#define KELDO_SPSS_TOKENS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary.h"
#include "fatal.h"

namespace keldo::spss {

enum class TokenKind { kWord, kNumber, kString, kPunct };

struct Token {
  TokenKind kind;
  std::string text;  // words lower-cased; strings without their quotes, doubled quotes undone
  long line;
};

using Command = std::vector<Token>;

struct Reader {
  std::string_view text;
  std::string_view name;
  size_t at = 0;
  long line = 1;
  Dictionary* dictionary;

  ParameterLine where(long number) const { return {name, number}; }
  FatalError bad(long number, std::string_view what) const {
    return bad_dictionary(where(number), "SPSS syntax", what);
  }
  FatalError unsupported(long number, std::string_view what) const {
    return unsupported_in_dictionary(where(number), "SPSS syntax", what);
  }

  // Whether the '.' at `p` ends its command: only blanks follow it on its line.
  bool ends_command(size_t p) const;
  // The tokens of the next command, up to its period (or the text's end); false at the end.
  bool next_command(Command* command);
};

bool is_word(const Command& c, size_t i, std::string_view word);
bool is_punct(const Command& c, size_t i, char p);

// Reads a whole number at *i (with an optional '-' before it); false when there is none. A
// number too large to be read is a fault of its line: `what`, the number, "is too large".
bool take_integer(const Command& c, size_t* i, long long* value, const Reader& reader,
                  std::string_view what);

// The value at *i, as its text with its sign: a number, or a string (`is_string`).
bool take_value(const Command& c, size_t* i, std::string* value, bool* is_string);

// A label: one string, or several joined by '+'.
bool take_label(const Command& c, size_t* i, std::string* label);

}  // namespace keldo::spss

#endif  // KELDO_SPSS_TOKENS_H_
