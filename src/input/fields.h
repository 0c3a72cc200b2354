// Field codes: the integer code that a variable's columns of one record hold. Every value a
// table uses is read this way: the tabulated variables, the weighting variable and the case
// condition's variable alike. Columns are 0-based and a range first..last includes both ends.
#ifndef KELDO_FIELDS_H_
#define KELDO_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace keldo {

// White space for the decimal reading: space, tab, line feed, vertical tab, form feed, return.
inline bool is_decimal_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads text[0..length) as a decimal integer: leading white space skipped, one optional sign
// directly before the digits, digits up to the first other character; no digits give 0. The
// number is reduced modulo 65536 into -32768..32767.
[[gnu::always_inline]] inline int16_t read_decimal(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && is_decimal_space(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < length && static_cast<unsigned char>(text[i] - '0') < 10; ++i)
    value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFFu;
  if (negative) value = (0x10000u - value) & 0xFFFFu;
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// The usual field of 3 to 8 columns, blanks then digits and nothing else, read from eight bytes
// of the record at once: *value is the number its digits spell (0 for none), *blank whether it
// holds blanks alone. False, with both untouched, for any other field or when eight bytes around
// the field do not lie inside the record.
[[gnu::always_inline]] inline bool read_plain_number(const char* record, int length, int first,
                                                     int last, uint32_t* value, bool* blank) {
  const int size = last - first + 1;
  if (size < 3 || size > 8 || last >= length || first < 0) return false;
  uint64_t word;
  if (last >= 7) {
    std::memcpy(&word, record + last - 7, 8);  // the field in the top bytes
  } else if (first + 8 <= length) {
    std::memcpy(&word, record + first, 8);
    word <<= 8 * (8 - size);
  } else {
    return false;
  }
  constexpr uint64_t kHigh = 0x8080808080808080u;
  constexpr uint64_t kZeros = 0x3030303030303030u;
  // The bytes below the field read as '0' (a leading zero changes no number).
  const uint64_t field = ~uint64_t{0} << (8 * (8 - size));
  word = (word & field) | (kZeros & ~field);
  if ((word & kHigh) != 0) return false;
  // Bit 7 of each byte, with no carry between bytes (every byte is below 0x80).
  const uint64_t digits = (word + 0x5050505050505050u) & ~(word + 0x4646464646464646u) & kHigh;
  const uint64_t blanks = ~((word ^ 0x2020202020202020u) + 0x7F7F7F7F7F7F7F7Fu) & kHigh;
  const uint64_t in_field = field & kHigh;
  if (((digits | blanks) & in_field) != in_field) return false;
  // The blanks must all come before the first digit (a blank after a digit ends the number).
  const uint64_t field_digits = digits & in_field;
  const uint64_t before_digits = (field_digits & (0 - field_digits)) - 1;  // all ones if none
  if ((blanks & in_field & ~before_digits) != 0) return false;
  uint64_t v = (word | (blanks & in_field) >> 3) - kZeros;  // a blank (0x20) as '0' (0x30)
  v = ((v & 0x0F0F0F0F0F0F0F0Fu) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
  v = ((v & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
  *value = static_cast<uint32_t>(v);
  *blank = field_digits == 0;
  return true;
}

// read_plain_number's value as read_decimal makes it: reduced into the signed 16-bit range.
[[gnu::always_inline]] inline bool read_plain_digits(const char* record, int length, int first,
                                                     int last, int16_t* code) {
  uint32_t value;
  bool blank;
  if (!read_plain_number(record, length, first, last, &value, &blank)) return false;
  *code = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFFu));
  return true;
}

// The code of columns first..last (first >= 0) of a record of `length` characters: -1 for a
// blank one- or two-column field, else the field's text read by `read_decimal`. Columns at or
// past the record's end are not part of the field.
[[gnu::always_inline]] inline int16_t field_code(const char* record, int length, int first,
                                                 int last) {
  // A field that starts at or past the record's end has no text and reads as 0.
  if (last < first || first >= length) return 0;
  const char* text = record + first;
  const int size = (last < length ? last + 1 : length) - first;
  // Only one- and two-column fields can be blank.
  if (first == last) {
    if (text[0] == ' ') return -1;
  } else if (last == first + 1) {
    if (size == 2 && text[0] == ' ' && text[1] == ' ') return -1;
  } else {
    int16_t code;
    if (read_plain_digits(record, length, first, last, &code)) return code;
  }
  return read_decimal(text, static_cast<size_t>(size));
}

// The codes of whole-line records, for the reports of every code: a field's code is the number
// its digits spell, in 64 bits, and a field of any width is blank when its text within the
// record is empty or all spaces. kBlankCode stands for a blank field; no number reads as it.
constexpr int64_t kBlankCode = INT64_MIN;
constexpr int kMaxCodeColumns = 18;  // the widest field whose every number fits in 64 bits

// Reads text[0..length) as read_decimal does, but without reducing the number: digits past the
// 18th of a longer number hold it at the end of the 64-bit range.
[[gnu::always_inline]] inline int64_t read_wide_decimal(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && is_decimal_space(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr uint64_t kMost = uint64_t{INT64_MAX};
  uint64_t value = 0;
  for (; i < length && static_cast<unsigned char>(text[i] - '0') < 10; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    value = value > (kMost - digit) / 10 ? kMost : value * 10 + digit;
  }
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// The code of columns first..last of a whole-line record of `length` characters (its line feed
// not among them): kBlankCode when the field's text within the record is empty or all spaces,
// else that text read by read_wide_decimal.
[[gnu::always_inline]] inline int64_t line_field_code(const char* record, int length, int first,
                                                      int last) {
  if (last < first || first >= length) return kBlankCode;
  const int end = last < length ? last + 1 : length;
  if (end - first >= 3) {
    uint32_t value;
    bool blank;
    if (read_plain_number(record, length, first, last, &value, &blank))
      return blank ? kBlankCode : int64_t{value};
  }
  int i = first;
  while (i < end && record[i] == ' ') ++i;
  if (i == end) return kBlankCode;
  return read_wide_decimal(record + i, static_cast<size_t>(end - i));
}

// Reads one variable's field from records, as field_code does, through a table of every code
// when the field is one or two columns wide and lies wholly inside the record (then its code
// depends on its characters alone).
struct FieldReader {
  int first = 0;
  int last = 0;
  const int16_t* table = nullptr;  // by the field's characters; nullptr: always field_code
};

// A reader for columns first..last; `storage` keeps its table (256 entries for one column,
// 65536 for two) and must outlive it.
FieldReader make_field_reader(int first, int last, std::vector<int16_t>* storage);

// A reader for columns first..last of whole-line records: its table holds kBlankEntry for a
// blank field, and line_field_code's code otherwise.
FieldReader make_line_field_reader(int first, int last, std::vector<int16_t>* storage);
constexpr int16_t kBlankEntry = INT16_MIN;  // no one- or two-column field reads as it

[[gnu::always_inline]] inline int16_t read_field(const FieldReader& field, const char* record,
                                                 int length) {
  if (field.table != nullptr && field.last < length) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(record) + field.first;
    return field.table[field.first == field.last ? at[0] : (at[0] << 8 | at[1])];
  }
  return field_code(record, length, field.first, field.last);
}

}  // namespace keldo

#endif  // KELDO_FIELDS_H_
