/*
 * Recognizes which kind of dictionary a text is, has it read, and turns the result into tabulation
 * settings. `read_settings_file` loads a descriptor's bytes and passes them to
 * `read_settings_text`, which detects encoding and format, then either hands the text to the
 * parameter-file reader or gets a Dictionary from the DDI, SPSS or Stata reader and feeds it to
 * `settings_from_dictionary`. That step also opens the data file the dictionary names, if asked
 * to. The remaining functions add and find variables, turn decimal text into whole units and tidy
 * labels.
 */
#include "dictionary.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "fatal.h"
#include "source.h"
#include "text.h"

namespace keldo {

namespace {

// UTF-8's mark. Left in place, it would hide the first line's keyword or the opening '<' from
// detection.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// '\r' counts as blank, so a line that ends in "\r\n" looks the same as one that ends in "\n".
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lower-cased word of letters at *pos (blanks before it skipped), moving past it.
std::string next_word(std::string_view line, size_t* pos) {
  // Gives an empty word when something other than a letter comes next, though the blanks before it
  // are still passed. Digits end a word: `str12` reads as `str` and leaves *pos at the 1.
  size_t p = *pos;
  while (p < line.size() && is_blank(line[p])) ++p;
  const size_t start = p;
  while (p < line.size() && is_letter(line[p])) ++p;
  *pos = p;
  return lower_case(line.substr(start, p - start));
}

// What follows the words at *pos: the line's end, or its next character after blanks.
char next_character(std::string_view line, size_t pos) {
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  // '\n' can stand for the end because the lines passed in were split at it and never contain one.
  return pos < line.size() ? line[pos] : '\n';
}

// "data list" alone isn't enough, since other text may begin so. The line has to end there, go on
// with '/', or go on with one of the known words: `DATA LIST FILE=...` counts, `data list of ages`
// doesn't.
bool begins_spss_data_list(std::string_view line) {
  size_t pos = 0;
  if (next_word(line, &pos) != "data" || next_word(line, &pos) != "list") return false;
  const char after = next_character(line, pos);
  if (after == '\n' || after == '/') return true;
  const std::string word = next_word(line, &pos);
  static constexpr std::string_view kWords[] = {"file",    "fixed", "records", "free",    "list",
                                                "notable", "table", "skip",    "encoding"};
  for (const std::string_view w : kWords)
    if (word == w) return true;
  return false;
}

// A storage type of Stata, as next_word reads it: byte, int, long, float, double, str# or strL.
bool is_stata_type(std::string_view word) {
  // `str` stands for the sized string types too, as their digits aren't part of the word.
  return word == "byte" || word == "int" || word == "long" || word == "float" || word == "double" ||
         word == "strl" || word == "str";
}

// Accepts `dictionary {` and `dictionary using`, alone or after `infile` or `infix`, and the infix
// command with its entries. A leading `quietly` is passed over. A bare `dictionary` isn't enough.
bool begins_stata_dictionary(std::string_view line) {
  size_t pos = 0;
  std::string word = next_word(line, &pos);
  if (word == "quietly") word = next_word(line, &pos);
  if (word == "infix") {
    // The infix command: its first entry's type, or the entries on the lines it continues to.
    size_t after = pos;
    // Looks ahead on a copy of the position. In `infix dictionary using` the word read here is
    // `dictionary`, and it must still be there for the check further down.
    const std::string next = next_word(line, &after);
    if (is_stata_type(next)) return true;
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    if (line.substr(pos).starts_with("///")) return true;
    // "infix 2 lines ...", for its message.
    size_t digits = pos;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // At least one digit is required, and `digits` moves instead of `pos`, so a failed match
    // leaves the later checks where they were.
    if (digits > pos && next_word(line, &digits) == "lines") return true;
  }
  if (word == "infix" || word == "infile") word = next_word(line, &pos);
  if (word != "dictionary") return false;
  if (next_character(line, pos) == '{') return true;
  return next_word(line, &pos) == "using";
}

// Always gives an answer: the first line that looks like SPSS or Stata decides, and a text without
// one is a parameter file. DDI is tried before the lines, and needs both a leading '<' and
// `codeBook` somewhere, so other XML isn't taken for it.
DictionaryFormat detect_format(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first != std::string_view::npos && text[first] == '<' &&
      text.find("codeBook") != std::string_view::npos)
    return DictionaryFormat::kDdi;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline ends at the text's end; `at` then passes the size and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (begins_spss_data_list(line)) return DictionaryFormat::kSpss;
    if (begins_stata_dictionary(line)) return DictionaryFormat::kStata;
    at = end + 1;
  }
  return DictionaryFormat::kParameterFile;
}

// The characters of a text in UTF-16 or UTF-32 as single bytes, for detect_format: those of
// ASCII as they are, every other one as 0x80. The byte-order mark is left out.
std::string narrowed(std::string_view text, TextEncoding encoding) {
  // The result serves detection only: characters beyond ASCII are lost in it, so it can't be given
  // to a reader.
  const size_t unit =
      encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be ? 2 : 4;
  const bool big_endian = encoding == TextEncoding::kUtf16Be || encoding == TextEncoding::kUtf32Be;
  std::string out;
  out.reserve(text.size() / unit);
  // A cut-off unit at the end is dropped, never read past.
  for (size_t at = 0; at + unit <= text.size(); at += unit) {
    uint32_t c = 0;
    for (size_t i = 0; i < unit; ++i) {
      // Takes the most significant byte first in either order. For '<' in UTF-16LE, bytes 3C 00,
      // it reads index 1 and then 0, which gives 0x003C.
      const auto byte = static_cast<unsigned char>(text[at + (big_endian ? i : unit - 1 - i)]);
      c = c << 8 | byte;
    }
    if (c == 0xFEFF && at == 0) continue;
    // 0x80 is neither a letter nor a blank here, so a foreign character can't complete a keyword
    // or vanish between two words.
    out.push_back(c < 0x80 ? static_cast<char>(c) : '\x80');
  }
  return out;
}

}  // namespace

// Goes by the first bytes alone: a byte-order mark, or a '<' padded with zeros for XML without
// one. Everything else counts as UTF-8, with or without its mark.
TextEncoding text_encoding(std::string_view text) {
  // UTF-32LE's mark begins as UTF-16LE's does: the longer marks are tried first.
  static constexpr struct {
    // Entries that contain zero bytes give their length, because a string_view made from a plain
    // literal stops at the first zero; "\0<" would become empty and match every text.
    std::string_view begins;
    TextEncoding encoding;
  } kMarks[] = {
      {{"\xFF\xFE\0\0", 4}, TextEncoding::kUtf32Le}, {{"\0\0\xFE\xFF", 4}, TextEncoding::kUtf32Be},
      {{"<\0\0\0", 4}, TextEncoding::kUtf32Le},      {{"\0\0\0<", 4}, TextEncoding::kUtf32Be},
      {"\xFF\xFE", TextEncoding::kUtf16Le},          {"\xFE\xFF", TextEncoding::kUtf16Be},
      {{"<\0", 2}, TextEncoding::kUtf16Le},          {{"\0<", 2}, TextEncoding::kUtf16Be},
  };
  // The order of the table matters for '<' too: "<\0\0\0" also begins with the two-byte "<\0" and
  // must be met first.
  for (const auto& mark : kMarks)
    if (text.starts_with(mark.begins)) return mark.encoding;
  return TextEncoding::kUtf8;
}

std::string_view encoding_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf16Le: return "UTF-16LE";
    case TextEncoding::kUtf16Be: return "UTF-16BE";
    case TextEncoding::kUtf32Le: return "UTF-32LE";
    case TextEncoding::kUtf32Be: return "UTF-32BE";
    case TextEncoding::kUtf8: break;
  }
  return "UTF-8";
}

// Plain UTF-8 is examined in place; only the wider encodings cost a copy.
DictionaryFormat detect_dictionary(std::string_view text) {
  const TextEncoding encoding = text_encoding(text);
  if (encoding == TextEncoding::kUtf8) return detect_format(text);
  return detect_format(narrowed(text, encoding));
}

std::string_view dictionary_kind(DictionaryFormat format) {
  switch (format) {
    case DictionaryFormat::kDdi: return "DDI codebook";
    case DictionaryFormat::kSpss: return "SPSS syntax";
    case DictionaryFormat::kStata: return "Stata dictionary";
    case DictionaryFormat::kParameterFile: break;
  }
  return "parameter file";
}

// Names are stored in lower case and the lookup doesn't fold its argument, so `AGE` gives -1 even
// when `age` is there.
int find_dictionary_variable(const Dictionary& dictionary, std::string_view name) {
  const auto found = dictionary.names.find(std::string(name));
  return found == dictionary.names.end() ? -1 : found->second;
}

// All checks throw before anything is stored, so a rejected variable leaves the dictionary as it
// was. Returns the new variable's index in `variables`, the same number that `names` holds for it.
int add_dictionary_variable(DictionaryVariable variable, const ParameterLine& where,
                            Dictionary* dictionary) {
  const std::string_view kind = dictionary_kind(dictionary->format);
  variable.name = lower_case(variable.name);
  const std::string& name = variable.name;
  if (name.empty() || name.find_first_of(" \t\r\n\v\f") != std::string::npos)
    throw bad_dictionary(where, kind, "'" + name + "' is not a variable name");
  if (find_dictionary_variable(*dictionary, name) >= 0)
    throw bad_dictionary(where, kind, "variable " + name + " is defined twice");
  // Columns are kept from 0 and shown from 1: the allowed 0 to kMaxColumn - 1 reads as 1 to
  // kMaxColumn in the message.
  if (variable.first_column < 0 || variable.last_column < variable.first_column ||
      variable.last_column >= kMaxColumn)
    throw bad_dictionary(where, kind,
                         "variable " + name + ": columns " +
                             std::to_string(variable.first_column + 1) + "-" +
                             std::to_string(variable.last_column + 1) + " are not 1 to " +
                             std::to_string(kMaxColumn) + ", first to last");
  if (variable.decimals < 0 || variable.decimals > kMaxImpliedDecimals)
    throw bad_dictionary(where, kind,
                         "variable " + name + ": " + std::to_string(variable.decimals) +
                             " implied decimals (at most " + std::to_string(kMaxImpliedDecimals) +
                             ")");
  variable.line = where.number;
  const int index = static_cast<int>(dictionary->variables.size());
  // Has to come before the move below: `name` refers into `variable`, and would be moved from by
  // then.
  dictionary->names.emplace(name, index);
  dictionary->variables.push_back(std::move(variable));
  return index;
}

// An existing path wins over its compressed siblings, which are tried in the listed order. When
// nothing is found the path comes back unchanged, so that the failed opening reports the name that
// was asked for.
std::string find_data_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
  for (const char* suffix : {".gz", ".bz2", ".xz", ".zst"}) {
    const std::string sibling = path + suffix;
    if (::stat(sibling.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return sibling;
  }
  return path;
}

namespace {

// kNone is text that isn't a number or has more decimals than the field keeps; kTooLarge is a
// well-formed number beyond the limit.
enum class Units { kRead, kNone, kTooLarge };

// dictionary_units, telling a number too large from no number.
Units read_units(std::string_view text, int decimals, long long* units) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The value in units of the field: its digits, then zeros up to `decimals` places. Past the
  // largest value the rest is still read, to tell a number too large from no number.
  long long value = 0;
  // `places` is -1 until the point is seen and then counts the decimals taken. A second point
  // therefore fails the digit check.
  int digits = 0, places = -1;
  bool too_large = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && places < 0) {
      places = 0;
      continue;
    }
    if (c < '0' || c > '9') return Units::kNone;
    // Counts digits that are dropped as well, so `.0` is a number even with no decimals while `.`
    // isn't.
    ++digits;
    if (places >= 0) {
      // Digits past the field's places must be zeros: 1.50 is 15 tenths, 1.55 is none.
      if (places == decimals) {
        if (c != '0') return Units::kNone;
        continue;
      }
      ++places;
    }
    // Tested before the multiplication, so that only values within the limit are multiplied by
    // ten. Once the limit is passed the value stays put and the loop just checks the remaining
    // characters.
    if (value > kMaxDictionaryUnits)
      too_large = true;
    else
      value = value * 10 + (c - '0');
  }
  if (digits == 0) return Units::kNone;
  // Fills up the places not written: with two decimals, `1.5` has come to 15 with one place and
  // becomes 150, and `3` becomes 300.
  for (int p = places < 0 ? 0 : places; p < decimals && !too_large; ++p) {
    if (value > kMaxDictionaryUnits)
      too_large = true;
    else
      value *= 10;
  }
  // *units is written only for kRead; the other results leave the caller's value alone.
  if (too_large) return Units::kTooLarge;
  *units = negative ? -value : value;
  return Units::kRead;
}

}  // namespace

bool dictionary_units(std::string_view text, int decimals, long long* units) {
  return read_units(text, decimals, units) == Units::kRead;
}

bool dictionary_units_too_large(std::string_view text, int decimals) {
  long long units = 0;
  return read_units(text, decimals, &units) == Units::kTooLarge;
}

bool dictionary_code(std::string_view text, int decimals, int64_t* code) {
  long long units = 0;
  if (!dictionary_units(text, decimals, &units)) return false;
  *code = units;
  return true;
}

// Each control character becomes one blank and the ends are trimmed; runs of blanks inside stay. A
// label of nothing but blanks comes back empty.
std::string clean_label(std::string_view text) {
  std::string out(text);
  // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative,
  // thus below 0x20, and be blanked.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  const size_t begin = out.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  return out.substr(begin, out.find_last_not_of(' ') + 1 - begin);
}

// Variables go in first because labels and missing values refer to them. The data file is opened
// last, so a failure there throws with the settings already filled.
void settings_from_dictionary(const Dictionary& dictionary, const ParameterFileOptions& options,
                              TabulationSettings* settings) {
  settings->parameter_file = options.name;
  for (const DictionaryVariable& v : dictionary.variables) {
    VariableDef def;
    def.name = v.name;
    def.first_column = v.first_column;
    def.last_column = v.last_column;
    add_variable(std::move(def), settings);
    // One entry for each variable, in the same order, so the two lists stay in step.
    settings->implied_decimals.push_back(v.decimals);
  }
  if (dictionary.hierarchical) {
    // Each type's records are as long as the last column that a variable of it reads.
    settings->record_types = dictionary.record_types;
    std::vector<RecordType>& types = settings->record_types.types;
    // A record must at least reach the column that tells its type. Columns count from 0, hence the
    // + 1.
    for (RecordType& type : types)
      type.length = std::max(type.length, settings->record_types.last_column + 1);
    // Bit t of a variable's mask says that type t has it. A mask of 5, binary 101, with last
    // column 11 makes types 0 and 2 at least 12 long and leaves type 1 alone.
    for (size_t v = 0; v < dictionary.variables.size(); ++v)
      for (size_t t = 0; t < types.size(); ++t)
        if ((dictionary.variable_types[v] >> t & 1) != 0)
          types[t].length = std::max(types[t].length, dictionary.variables[v].last_column + 1);
    settings->variable_types = dictionary.variable_types;
  }
  for (const DictionaryCode& label : dictionary.labels)
    add_label(label.variable, label.code, label.label, settings);
  for (const DictionaryCode& missing : dictionary.missing)
    add_missing_value(missing.variable, missing.code, settings);
  if (!options.open_data_file || dictionary.data_file.empty()) return;
  std::string path = dictionary.data_file;
  // A relative name is taken from the given directory, or from the current one if none is given;
  // an absolute name is left as it is.
  if (!options.data_directory.empty() && !path.starts_with('/'))
    path = options.data_directory + "/" + path;
  path = find_data_file(path);
  const int fd = open_text_file(path);
  const ParameterLine where{options.name, dictionary.data_file_line};
  // `where` carries the dictionary's line that named the file, so the error leads back to it.
  if (fd < 0) throw cannot_open_data_file(path, errno, &where);
  settings->data_file = DataSource(fd, path);
}

// Takes over `fd`, which is closed before the text is interpreted. The whole text is held in
// memory, because detection may have to look through all of it before a reader can be chosen.
DictionaryFormat read_settings_file(int fd, const ParameterFileOptions& options,
                                    TabulationSettings* settings, Dictionary* dictionary) {
  std::string text;
  {
    DataSource file(fd);  // closed however the reading ends
    char buffer[64 << 10];
    // A read error is fatal, as it is in a parameter file.
    for (size_t n;
         (n = read_checked(read_block, file.fd, buffer, sizeof buffer, options.name)) > 0;)
      text.append(buffer, n);
  }
  return read_settings_text(text, options, settings, dictionary);
}

// For a parameter file `dictionary` isn't touched, so callers have to look at the returned format
// before using it. It may be null when only the settings are wanted.
DictionaryFormat read_settings_text(std::string_view text, const ParameterFileOptions& options,
                                    TabulationSettings* settings, Dictionary* dictionary) {
  const DictionaryFormat format = detect_dictionary(text);
  const TextEncoding encoding = text_encoding(text);
  // Only the DDI reader is given text in UTF-16 or UTF-32. This applies to parameter files too,
  // and comes before any reader sees the bytes.
  if (format != DictionaryFormat::kDdi && encoding != TextEncoding::kUtf8)
    throw bad_dictionary(
        {options.name, 1}, dictionary_kind(format),
        std::string(encoding_name(encoding)) + " text is not read: convert it to UTF-8");
  // Filled on the side, so an error thrown by one of the three dictionary readers leaves both the
  // settings and the caller's dictionary unchanged.
  Dictionary read;
  switch (format) {
    case DictionaryFormat::kParameterFile:
      read_parameter_text(text, settings, options);
      return format;
    case DictionaryFormat::kDdi: read = read_ddi_dictionary(text, options.name); break;
    case DictionaryFormat::kSpss: read = read_spss_dictionary(text, options.name); break;
    case DictionaryFormat::kStata: read = read_stata_dictionary(text, options.name); break;
  }
  read.format = format;
  settings_from_dictionary(read, options, settings);
  // Moved out only after the settings were made from it, as the move leaves `read` without its
  // contents.
  if (dictionary != nullptr) *dictionary = std::move(read);
  return format;
}

}  // namespace keldo
