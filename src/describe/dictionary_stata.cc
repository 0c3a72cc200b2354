// Stata dictionaries: `infix dictionary [using FILE] { name start-end ... }`,
// `[infile] dictionary [using FILE] { _column(#) type name %fmt "label" ... }` and the infix
// command of a do-file, `[quietly] infix type name start-end ... using FILE`; then, in the same
// file, `label define`, `label values`, `mvdecode`, and `replace NAME = NAME / 100` for implied
// decimals; every other command is read past.
// Comments are lines that begin with '*', // and /* ... */; /// joins a line to the next.
#include <algorithm>
#include <map>

#include "dictionary.h"
#include "fatal.h"
#include "text.h"

namespace keldo {

namespace {

// Signs and slashes are kPunct of one character each, so -1 is two tokens and the parsers put the
// sign back themselves.
enum class TokenKind { kWord, kNumber, kString, kFormat, kPunct };

struct Token {
  TokenKind kind;
  std::string text;  // words as written; strings without their quotes
};

// One line of the file with its comments removed and its /// continuations joined.
struct LogicalLine {
  std::string text;
  long number;  // of its first physical line
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 count as letters, so a name in UTF-8 stays one word; the cast is needed because
// char may be signed.
bool is_word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<LogicalLine> logical_lines(std::string_view text) {
  std::vector<LogicalLine> out;
  std::string current;
  long number = 1, started = 1;
  bool in_block = false, joining = false;
  size_t i = 0;
  const auto finish = [&] {
    out.push_back({current, started});
    current.clear();
  };
  // Running to i == text.size() treats the end of the text as a newline, so a last line without
  // one is still finished.
  while (i <= text.size()) {
    if (i == text.size() || text[i] == '\n') {
      if (!joining && !in_block) {
        finish();
        started = number + 1;
      }
      joining = false;
      ++number;
      ++i;
      continue;
    }
    if (in_block) {
      if (text.substr(i).starts_with("*/")) {
        in_block = false;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    const char c = text[i];
    // Strings are copied whole, so comment marks inside quotes are not taken for comments. A
    // string not closed stops before the newline, which the branch above then handles.
    if (c == '"') {
      // A string runs to its closing quote on the same line.
      const size_t end = text.find_first_of("\"\n", i + 1);
      const size_t stop = end == std::string_view::npos || text[end] == '\n' ? end : end + 1;
      const size_t to = stop == std::string_view::npos ? text.size() : stop;
      current.append(text.substr(i, to - i));
      i = to;
      continue;
    }
    if (text.substr(i).starts_with("/*")) {
      in_block = true;
      i += 2;
      continue;
    }
    // // and /// begin a comment only after a blank or at the start, which keeps a path such as
    // raw//x.dat whole.
    const bool after_space = current.empty() || is_space(current.back());
    // Tested before //, which would match the same characters and lose the joining.
    if (text.substr(i).starts_with("///") && after_space) {
      joining = true;
      const size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    if (text.substr(i).starts_with("//") && after_space) {
      const size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    // A '*' begins a comment only as the first visible character of the logical line; later ones,
    // as in a product, are kept.
    if (c == '*' && current.find_first_not_of(" \t\r\v\f") == std::string::npos) {
      const size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  return out;
}

// Splits a line without failing: a string not closed runs to the end of the line, and a character
// of no other kind becomes kPunct. Whether the tokens make sense is left to the callers.
std::vector<Token> tokens_of(std::string_view line) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (is_space(c)) {
      ++i;
    } else if (c == '"' || (c == '`' && i + 1 < line.size() && line[i + 1] == '"')) {
      // "text", or the compound quotes `"text"'.
      const bool compound = c == '`';
      const size_t from = i + (compound ? 2 : 1);
      const size_t end = line.find(compound ? "\"'" : "\"", from);
      const size_t stop = end == std::string_view::npos ? line.size() : end;
      out.push_back({TokenKind::kString, std::string(line.substr(from, stop - from))});
      i = end == std::string_view::npos ? line.size() : end + (compound ? 2 : 1);
    } else if (c == '%') {
      size_t j = i + 1;
      while (j < line.size() && !is_space(line[j]) && line[j] != '"') ++j;
      out.push_back({TokenKind::kFormat, std::string(line.substr(i, j - i))});
      i = j;
    } else if (is_digit(c) || (c == '.' && i + 1 < line.size() && is_digit(line[i + 1]))) {
      size_t j = i;
      while (j < line.size() && (is_digit(line[j]) || line[j] == '.')) ++j;
      out.push_back({TokenKind::kNumber, std::string(line.substr(i, j - i))});
      i = j;
    } else if (is_word_start(c)) {
      size_t j = i;
      while (j < line.size() && is_word_char(line[j])) ++j;
      out.push_back({TokenKind::kWord, std::string(line.substr(i, j - i))});
      i = j;
    } else {
      out.push_back({TokenKind::kPunct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

// False past the end of the tokens, so callers may look ahead without checking the size.
bool is_punct(const std::vector<Token>& t, size_t i, char p) {
  return i < t.size() && t[i].kind == TokenKind::kPunct && t[i].text[0] == p;
}
bool is_word(const std::vector<Token>& t, size_t i, std::string_view word) {
  return i < t.size() && t[i].kind == TokenKind::kWord && lower_case(t[i].text) == word;
}

// A Stata storage type: its name, and whether it holds text.
bool storage_type(std::string_view word, bool* is_string) {
  // str and str20 hold text, while strata does not match because its rest is not digits.
  // *is_string is set in either case, to false for a word that is no type.
  const std::string w = lower_case(word);
  *is_string = w == "strl" ||
               (w.starts_with("str") && w.find_first_not_of("0123456789", 3) == std::string::npos);
  return *is_string || w == "byte" || w == "int" || w == "long" || w == "float" || w == "double";
}

// Past every column a variable may have: where an infile dictionary's next column stays once
// its _skip and widths have gone past it, so that their sum never overflows.
constexpr long long kFarColumn = 10 * kMaxDictionaryUnits;

// What is gathered while the lines are read, and the parsers that fill it. Labels wait: label
// define and label values may come in either order, so both are only recorded, and
// labels_of_variables joins them at the end with the final decimals. mvdecode writes its codes at
// once, with the decimals known at that line: mv(9999) before replace NAME = NAME / 100 and
// mv(99.99) after it both give the code 9999.
struct Stata {
  std::string_view name;
  Dictionary* d = nullptr;
  long line = 0;  // of the logical line being read
  struct LabelEntry {
    // The value as written, sign included; it becomes a code only once the variable's decimals are
    // known.
    std::string value, text;
    long line;  // of its label define
  };
  std::map<std::string, std::vector<LabelEntry>> label_sets;
  // Set names keep their case, unlike variable names. The variable is -1 for a name that is no
  // numeric variable, to be passed over at the end.
  std::vector<std::pair<int, std::string>> label_uses;  // variable, label set
  // Lower-case names of string variables, which are not in d->variables; kept so that a later
  // command naming one is not reported as naming no variable.
  std::vector<std::string> strings;
  std::map<int, long> scaled_at;  // variable, the line of the replace that gave its decimals

  FatalError bad(std::string_view what) const {
    return bad_dictionary({name, line}, "Stata dictionary", what);
  }
  FatalError unsupported(std::string_view what) const {
    return unsupported_in_dictionary({name, line}, "Stata dictionary", what);
  }

  long long integer(const std::vector<Token>& t, size_t i, std::string_view what) const {
    long long value = 0;
    if (i < t.size() && t[i].kind == TokenKind::kNumber && dictionary_units_too_large(t[i].text, 0))
      throw bad(std::string(what) + ": " + t[i].text + " is too large");
    if (i >= t.size() || t[i].kind != TokenKind::kNumber || !dictionary_units(t[i].text, 0, &value))
      throw bad(std::string(what) + " needs a whole number");
    return value;
  }

  // "(#)" after a directive at t[i], or `absent` without one.
  long long directive_value(const std::vector<Token>& t, size_t* i, long long absent) const {
    const std::string what = t[*i].text;
    // Steps past the directive itself even when no value follows. For _column(12) this leaves i at
    // '(', and four tokens are consumed in all.
    ++*i;
    if (!is_punct(t, *i, '(')) return absent;
    const long long value = integer(t, *i + 1, what);
    if (!is_punct(t, *i + 2, ')')) throw bad(what + ": ')' was expected");
    *i += 3;
    return value;
  }

  // first and last count from 1 and include both ends. A string variable is only noted as skipped;
  // a number becomes a DictionaryVariable, whose columns count from 0, and its label set, if
  // named, is queued for labels_of_variables.
  void add(std::string variable, long long first, long long last, int decimals, bool is_string,
           const std::string& labels) {
    if (is_string) {
      strings.push_back(lower_case(variable));
      d->skipped.push_back("Stata dictionary line " + std::to_string(line) + ": string variable " +
                           lower_case(variable) + " (columns " + std::to_string(first) + "-" +
                           std::to_string(last) + ")");
      return;
    }
    DictionaryVariable v;
    v.name = std::move(variable);
    // Clamped before the cast, so a huge column cannot wrap around to a small one; column 0 gives
    // -1.
    v.first_column = static_cast<int>(std::clamp<long long>(first - 1, -1, kMaxColumn));
    v.last_column = static_cast<int>(std::clamp<long long>(last - 1, -1, kMaxColumn));
    v.decimals = decimals;
    const int index = add_dictionary_variable(std::move(v), {name, line}, d);
    if (!labels.empty()) label_uses.push_back({index, labels});
  }

  // The entries of an infix dictionary's line, or of an infix command up to its "using":
  // [# lines] [#:] [type] name [:labels] [#:]first[-last] ..., from t[i] to t[end].
  void infix_entries(const std::vector<Token>& t, size_t i, size_t end) {
    while (i < end) {
      if (t[i].kind == TokenKind::kNumber && is_word(t, i + 1, "lines")) {
        if (integer(t, i, "lines") != 1)
          throw unsupported(t[i].text + " lines (more than one record per case)");
        i += 2;
        continue;
      }
      if (is_punct(t, i, '/')) throw unsupported("'/' (more than one record per case)");
      if (t[i].kind == TokenKind::kNumber && is_punct(t, i + 1, ':')) {
        if (integer(t, i, "a line number") != 1)
          throw unsupported("line " + t[i].text + ": (more than one record per case)");
        i += 2;
        continue;
      }
      bool is_string = false;
      // A word is a type only if another word follows. In `long 5-8` the next token is a number,
      // so long is the name of the variable.
      if (t[i].kind == TokenKind::kWord && i + 1 < end && t[i + 1].kind == TokenKind::kWord &&
          storage_type(t[i].text, &is_string))
        ++i;
      if (t[i].kind != TokenKind::kWord)
        throw bad("a variable name was expected, not '" + t[i].text + "'");
      const std::string variable = t[i++].text;
      std::string labels;
      if (is_punct(t, i, ':') && i + 1 < end && t[i + 1].kind == TokenKind::kWord) {
        labels = t[i + 1].text;
        i += 2;
      }
      if (i + 1 < end && t[i].kind == TokenKind::kNumber && is_punct(t, i + 1, ':')) {
        if (integer(t, i, "a line number") != 1)
          throw unsupported("line " + t[i].text + ": (more than one record per case)");
        i += 2;
      }
      // Checked against end, not t.size(): in an infix command t[end] is the word using, which is
      // no part of the entry.
      if (i >= end) throw bad(variable + "'s columns needs a whole number");
      const long long first = integer(t, i, variable + "'s columns");
      long long last = first;
      ++i;
      if (is_punct(t, i, '-')) {
        last = integer(t, i + 1, variable + "'s last column");
        i += 2;
      }
      // infix gives no implied decimals; they can come only from a later replace.
      add(variable, first, last, 0, is_string, labels);
    }
  }

  // replace NAME = NAME / 10^k, the way a do-file gives a field k implied decimals.
  void replace_scaled(const std::vector<Token>& t) {
    // Exactly six tokens are matched, so a replace with an if or another expression is left alone,
    // as is one whose two names differ in case.
    if (t.size() != 6 || t[1].kind != TokenKind::kWord || !is_punct(t, 2, '=') ||
        t[3].text != t[1].text || !is_punct(t, 4, '/') || t[5].kind != TokenKind::kNumber)
      return;
    const std::string& divisor = t[5].text;
    // Accepts 10, 100 and so on: a 1 followed by one to kMaxImpliedDecimals zeros.
    if (divisor.size() < 2 || divisor.size() > kMaxImpliedDecimals + 1 || divisor[0] != '1' ||
        divisor.find_first_not_of('0', 1) != std::string::npos)
      return;
    const int v = find_dictionary_variable(*d, lower_case(t[1].text));
    if (v < 0) return;
    DictionaryVariable& variable = d->variables[v];
    // A variable with implied decimals already, from its %w.df format or an earlier replace,
    // would be divided again: an error, never the decimals of one of the two.
    if (variable.decimals != 0) {
      const auto earlier = scaled_at.find(v);
      const long at = earlier == scaled_at.end() ? variable.line : earlier->second;
      throw unsupported("replace " + variable.name + " = " + variable.name + " / " + divisor +
                        " after the implied decimals of line " + std::to_string(at) +
                        " (a second scaling)");
    }
    // The zeros are the decimals: 100 has three characters and gives 2.
    variable.decimals = static_cast<int>(divisor.size() - 1);
    scaled_at[v] = line;
  }

  // One line of an infile dictionary: directives, then [type] name [:labels] [%fmt] ["label"].
  void infile_entry(const std::vector<Token>& t, long long* column) {
    size_t i = 0;
    while (i < t.size() && t[i].kind == TokenKind::kWord && t[i].text.starts_with('_')) {
      const std::string directive = lower_case(t[i].text);
      if (directive == "_column") {
        *column = directive_value(t, &i, 1);
      } else if (directive == "_skip") {
        *column = std::min(*column + directive_value(t, &i, 1), kFarColumn);
      } else if (directive == "_lrecl") {
        directive_value(t, &i, 0);
      } else if (directive == "_line" || directive == "_lines") {
        if (directive_value(t, &i, 1) != 1)
          throw unsupported(t[0].text + " (more than one record per case)");
      } else if (directive == "_newline") {
        throw unsupported("_newline (more than one record per case)");
      } else if (directive == "_firstlineoffile") {
        if (directive_value(t, &i, 1) != 1)
          throw unsupported("_firstlineoffile (lines skipped before the cases)");
      } else {
        break;  // a variable whose name begins with '_'
      }
    }
    // A line of directives alone is complete; the column it set holds for the next line.
    if (i >= t.size()) return;
    bool is_string = false;
    if (t[i].kind == TokenKind::kWord && i + 1 < t.size() && t[i + 1].kind == TokenKind::kWord &&
        storage_type(t[i].text, &is_string))
      ++i;
    if (t[i].kind != TokenKind::kWord) throw bad("a variable name was expected");
    const std::string variable = t[i++].text;
    std::string labels;
    if (is_punct(t, i, ':') && i + 1 < t.size() && t[i + 1].kind == TokenKind::kWord) {
      labels = t[i + 1].text;
      i += 2;
    }
    if (i >= t.size() || t[i].kind != TokenKind::kFormat)
      throw bad(variable + " has no %format, so no width");
    // %[-]W[.D]{f|g|e} or %[-]W{s|S}: W columns, and for a number D implied decimals.
    const std::string& format = t[i].text;
    size_t p = 1;
    if (p < format.size() && format[p] == '-') ++p;
    long long width = 0, decimals = 0;
    size_t digits = 0;
    const size_t width_at = p;
    // The width stops growing at 1000000, so a long run of digits cannot overflow; the check below
    // looks at the digits themselves.
    for (; p < format.size() && is_digit(format[p]); ++p, ++digits)
      width = std::min<long long>(width * 10 + (format[p] - '0'), 1000000);
    if (dictionary_units_too_large(format.substr(width_at, digits), 0))
      throw bad(variable + ": the width of the format " + format + " is too large");
    if (p < format.size() && format[p] == '.') {
      const size_t decimals_at = ++p;
      for (; p < format.size() && is_digit(format[p]); ++p)
        decimals = std::min<long long>(decimals * 10 + (format[p] - '0'), 1000);
      if (dictionary_units_too_large(format.substr(decimals_at, p - decimals_at), 0))
        throw bad(variable + ": the number of decimals of the format " + format +
                  " is too large");
    }
    // What follows the digits has to be one of the accepted letters and nothing more, so %8.2fc is
    // refused.
    const std::string kind = lower_case(format.substr(p));
    if (digits == 0 || width == 0 || (kind != "f" && kind != "g" && kind != "e" && kind != "s"))
      throw bad(variable + ": the format " + format + " gives no width of columns");
    // With %8.2f at column 5 the field is 5-12 with two decimals, and the next entry starts at 13.
    // A string moves the column too, though it becomes no variable.
    add(variable, *column, *column + width - 1, static_cast<int>(decimals),
        is_string || kind == "s", labels);
    *column = std::min(*column + width, kFarColumn);
  }

  // label define NAME # "text" [# "text" ...] [, options]
  void label_define(const std::vector<Token>& t) {
    if (t.size() < 3 || t[2].kind != TokenKind::kWord)
      throw bad("label define: a name was expected");
    auto& set = label_sets[t[2].text];
    size_t i = 3;
    const bool keep = std::any_of(t.begin(), t.end(), [](const Token& k) {
      return k.kind == TokenKind::kWord && (k.text == "add" || k.text == "modify");
    });
    // Without add or modify, a second definition starts the set afresh instead of extending it.
    if (!keep) set.clear();
    while (i < t.size() && !is_punct(t, i, ',')) {
      std::string value;
      // Joins the sign to its number and leaves i on the number, which the check below relies on.
      if (is_punct(t, i, '-') && i + 1 < t.size())
        value = "-" + t[++i].text;
      else
        value = t[i].text;
      if (t[i].kind != TokenKind::kNumber || i + 1 >= t.size() ||
          t[i + 1].kind != TokenKind::kString)
        throw bad("label define " + t[2].text + ": a value and its label were expected");
      // The line is kept because a value too large is found only after the last line has been
      // read.
      set.push_back({value, t[i + 1].text, line});
      i += 2;
    }
  }

  // The variables of a list (names; "a-b" for a, b and those defined between). Names of no
  // variable give -1.
  std::vector<int> variables(const std::vector<Token>& t, size_t* i) {
    std::vector<int> out;
    while (*i < t.size() && t[*i].kind == TokenKind::kWord) {
      const std::string n = lower_case(t[*i].text);
      if (is_punct(t, *i + 1, '-') && *i + 2 < t.size() && t[*i + 2].kind == TokenKind::kWord) {
        const int from = find_dictionary_variable(*d, n);
        const int to = find_dictionary_variable(*d, lower_case(t[*i + 2].text));
        // This also catches an unknown end of the run, whose index of -1 is below from. The run
        // goes by order of definition, so with a, x, b defined, a-b is all three.
        if (from < 0 || to < from)
          throw bad("the list " + n + "-" + t[*i + 2].text + " names no run of variables");
        for (int v = from; v <= to; ++v) out.push_back(v);
        *i += 3;
        continue;
      }
      const int v = find_dictionary_variable(*d, n);
      // An unknown name is noted as skipped; a string variable is passed over quietly. Both still
      // add -1 below, which callers have to test for.
      if (v < 0 && std::find(strings.begin(), strings.end(), n) == strings.end())
        d->skipped.push_back("Stata dictionary line " + std::to_string(line) + ": values of " + n +
                             ", which is no variable");
      out.push_back(v);
      ++*i;
    }
    return out;
  }

  // mvdecode VARLIST, mv(NUMLIST): the numbers, "a/b" ranges and "# = .x" of the list.
  void mvdecode(const std::vector<Token>& t) {
    size_t i = 1;
    const std::vector<int> vars = variables(t, &i);
    if (!is_punct(t, i, ',') || !is_word(t, i + 1, "mv") || !is_punct(t, i + 2, '('))
      throw bad("mvdecode: variables, then mv(values), were expected");
    i += 3;
    while (i < t.size() && !is_punct(t, i, ')')) {
      if (is_punct(t, i, '\\')) {
        ++i;
        continue;
      }
      if (is_punct(t, i, '=')) {  // "= .a": which missing value, of no matter here
        ++i;
        if (is_punct(t, i, '.')) ++i;
        if (i < t.size() && t[i].kind == TokenKind::kWord) ++i;
        continue;
      }
      std::string low = is_punct(t, i, '-') ? "-" : "";
      if (!low.empty()) ++i;
      if (i >= t.size() || t[i].kind != TokenKind::kNumber)
        throw bad("mvdecode: a number was expected");
      low += t[i++].text;
      std::string high = low;
      if (is_punct(t, i, '/')) {
        high = is_punct(t, i + 1, '-') ? "-" : "";
        i += high.empty() ? 1 : 2;
        if (i >= t.size() || t[i].kind != TokenKind::kNumber)
          throw bad("mvdecode: a number after '/'");
        high += t[i++].text;
      }
      // The bounds are converted for each variable, because decimals may differ: 9.9 is 99 with
      // one decimal and 990 with two.
      for (const int v : vars) {
        if (v < 0) continue;
        long long from = 0, to = 0;
        const int decimals = d->variables[v].decimals;
        // A bound too large is an error; any other that has no code, such as 1.55 with one
        // decimal, leaves this variable without the range.
        if (!dictionary_units(low, decimals, &from) || !dictionary_units(high, decimals, &to)) {
          for (const std::string* bound : {&low, &high})
            if (dictionary_units_too_large(*bound, decimals))
              throw bad("mvdecode " + d->variables[v].name + ": the value " + *bound +
                        " is too large");
          continue;
        }
        // Counted in codes, not in whole values: 1/60 is 60 codes without decimals but 10 to 600,
        // so 591 codes, with one.
        if (to - from + 1 > kMaxRangeCodes)
          throw unsupported("mvdecode " + d->variables[v].name + ", mv(" + low + "/" + high +
                            "), a range of " + std::to_string(to - from + 1) + " codes (at most " +
                            std::to_string(kMaxRangeCodes) + ")");
        for (long long u = from; u <= to; ++u) d->missing.push_back({v, u, {}});
      }
    }
  }

  // To be called once, after the last line, when the sets and decimals are complete. Uses are
  // taken in order, so of two defined sets given to a variable the later wins.
  void labels_of_variables() {
    // A variable's labels are looked for, to be replaced, only when it was given some before.
    std::vector<char> labelled(d->variables.size());
    for (const auto& [v, set_name] : label_uses) {
      if (v < 0) continue;
      const auto set = label_sets.find(set_name);
      // A set that was never defined leaves the labels given earlier in place.
      if (set == label_sets.end()) continue;
      if (labelled[v])
        std::erase_if(d->labels, [v = v](const DictionaryCode& l) { return l.variable == v; });
      labelled[v] = 1;
      for (const LabelEntry& entry : set->second) {
        int64_t code = 0;
        const std::string label = clean_label(entry.text);
        if (label.empty()) continue;
        // A value too large is reported at the line of its label define, since `line` now stands
        // at the end of the file. Another value without a code is passed over.
        if (!dictionary_code(entry.value, d->variables[v].decimals, &code)) {
          if (dictionary_units_too_large(entry.value, d->variables[v].decimals))
            throw bad_dictionary({name, entry.line}, "Stata dictionary",
                                 "label define " + set_name + ": the value " + entry.value +
                                     " of " + d->variables[v].name + " is too large");
          continue;
        }
        d->labels.push_back({v, code, label});
      }
    }
  }
};

// Where the word "using" stands in `text`, or text.size().
size_t using_at(std::string_view text) {
  // Searches the text and not its tokens, which would split a file name at dots and slashes.
  // Positions found in the lower-case copy are used in the original, so lower_case has to keep the
  // length.
  const std::string lower = lower_case(text);
  for (size_t at = lower.find("using"); at != std::string::npos; at = lower.find("using", at + 1)) {
    // The word has to stand alone: in `housing using x.dat` the first match follows an o and is
    // rejected.
    const bool starts = at == 0 || is_space(lower[at - 1]);
    const bool ends = at + 5 == lower.size() || is_space(lower[at + 5]) || lower[at + 5] == '"' ||
                      lower[at + 5] == '`';
    if (starts && ends) return at;
  }
  return text.size();
}

// The file name after "using" on a dictionary's first line: quoted, or up to a blank or '{'.
std::string using_file(std::string_view text) {
  size_t p = 0;
  while (p < text.size() && is_space(text[p])) ++p;
  if (text.substr(p).starts_with("`\"")) {
    const size_t end = text.find("\"'", p + 2);
    return std::string(
        text.substr(p + 2, end == std::string_view::npos ? text.size() : end - p - 2));
  }
  if (p < text.size() && text[p] == '"') {
    // Without a closing quote the name is the rest of the line.
    const size_t end = text.find('"', p + 1);
    return std::string(
        text.substr(p + 1, end == std::string_view::npos ? text.size() : end - p - 1));
  }
  size_t q = p;
  while (q < text.size() && !is_space(text[q]) && text[q] != '{') ++q;
  return std::string(text.substr(p, q - p));
}

}  // namespace

// Steps through four states: kBefore seeks the dictionary, kHeader its '{', kBody reads entries up
// to '}', and kAfter the commands that follow. An infix command has no braces and goes from
// kBefore straight to kAfter. Other commands before the dictionary are read past.
Dictionary read_stata_dictionary(std::string_view text, std::string_view name) {
  Dictionary d;
  d.format = DictionaryFormat::kStata;
  Stata stata;
  stata.name = name;
  stata.d = &d;
  const std::vector<LogicalLine> lines = logical_lines(text);
  enum { kBefore, kHeader, kBody, kAfter } state = kBefore;
  bool infix = false;
  // Used by infile entries only, and kept outside the loop because an entry without _column starts
  // where the last one ended.
  long long column = 1;
  for (const LogicalLine& l : lines) {
    stata.line = l.number;
    std::string_view rest = l.text;
    if (state == kBefore) {
      std::vector<Token> t = tokens_of(rest);
      size_t i = 0;
      if (is_word(t, 0, "quietly") && is_word(t, 1, "infix") && !is_word(t, 2, "dictionary")) i = 1;
      if (is_word(t, i, "infix") && !is_word(t, i + 1, "dictionary")) {
        // The infix command: its entries, then "using FILE".
        size_t end = i + 1;
        while (end < t.size() && !is_word(t, end, "using")) ++end;
        if (end == t.size()) throw stata.bad("infix without using FILE");
        stata.infix_entries(t, i + 1, end);
        const size_t file_at = using_at(rest);
        if (file_at < rest.size()) d.data_file = using_file(rest.substr(file_at + 5));
        d.data_file_line = l.number;
        state = kAfter;
        continue;
      }
      // A bare `dictionary` leaves infix false and is read in the infile form.
      if (is_word(t, 0, "infix") || is_word(t, 0, "infile")) {
        infix = is_word(t, 0, "infix");
        i = 1;
      }
      if (!is_word(t, i, "dictionary")) continue;
      // The words up to "dictionary", then "using FILE", then '{'.
      const size_t at = lower_case(rest).find("dictionary") + std::string_view("dictionary").size();
      rest.remove_prefix(at);
      const size_t file_at = using_at(rest);
      const size_t brace = rest.find('{');
      // A using after the '{' belongs to the entries, not to the header.
      if (file_at < rest.size() && (brace == std::string_view::npos || file_at < brace)) {
        d.data_file = using_file(rest.substr(file_at + 5));
        d.data_file_line = l.number;
      }
      if (brace == std::string_view::npos) {
        state = kHeader;
        continue;
      }
      // There is no continue here: what follows the '{' on the same line is read as an entry
      // below.
      rest.remove_prefix(brace + 1);
      state = kBody;
    } else if (state == kHeader) {
      const size_t brace = rest.find('{');
      if (brace == std::string_view::npos) {
        if (rest.find_first_not_of(" \t\r\v\f") != std::string_view::npos)
          throw stata.bad("'{' was expected after dictionary");
        continue;
      }
      rest.remove_prefix(brace + 1);
      state = kBody;
    }
    if (state == kBody) {
      const size_t close = rest.find('}');
      std::string_view entry = rest.substr(0, close);
      const std::vector<Token> t = tokens_of(entry);
      if (!t.empty()) {
        if (infix)
          stata.infix_entries(t, 0, t.size());
        else
          stata.infile_entry(t, &column);
      }
      // The rest of the line after '}' is dropped; commands are read from the next line on.
      if (close != std::string_view::npos) state = kAfter;
      continue;
    }
    // After the dictionary: the commands of its value labels and missing values.
    const std::vector<Token> t = tokens_of(rest);
    if (is_word(t, 0, "label") && is_word(t, 1, "define")) {
      stata.label_define(t);
    } else if (is_word(t, 0, "label") && is_word(t, 1, "values") && t.size() >= 4) {
      size_t i = 2;
      std::vector<Token> list(t.begin(), t.end() - 1);
      const std::vector<int> vars = stata.variables(list, &i);
      for (const int v : vars) stata.label_uses.push_back({v, t.back().text});
    } else if (is_word(t, 0, "mvdecode")) {
      stata.mvdecode(t);
    } else if (is_word(t, 0, "replace")) {
      stata.replace_scaled(t);
    }
  }
  if (state == kBefore) throw stata.bad("no dictionary");
  if (state != kAfter) throw stata.bad("the dictionary has no closing '}'");
  stata.labels_of_variables();
  return d;
}

}  // namespace keldo
