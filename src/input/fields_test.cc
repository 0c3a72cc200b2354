/*
 * Checks the field codes in two ways: against expected values written out by hand, and by
 * comparing a fast path with a plainer one over exhaustive or pseudo-random input. The checks
 * build on each other: read_decimal is pinned by fixed cases and then serves as the reference for
 * wide fields of field_code, which in turn is the reference for the table readers. Whole-line
 * records follow the same pattern, with line_field_code as the reference for read_code. The tests
 * share no state, so they can run in any order.
 */
#include "case_fields.h"
#include "fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace keldo {
namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(ReadDecimal, ReadsSignsDigitsAndWrapsModulo65536) {
  const struct {
    const char* name;
    // A std::string with an explicit length lets a case hold NUL characters. An octal escape takes
    // at most three digits, so "1\0002" is '1', NUL, '2'.
    std::string text;
    // The wanted value is the number modulo 65536 in the signed range: -32769 has the magnitude
    // 32769, and 65536 - 32769 gives 32767.
    int16_t want;
  } kCases[] = {
      {"empty", "", 0},
      {"only white space", " \t\n\v\f\r", 0},
      {"digits then letters", "12abc", 12},
      {"white space of every kind first", " \t\n\v\f\r5", 5},
      {"minus", "-17", -17},
      {"plus", "+17", 17},
      {"sign not directly before the digits", "- 5", 0},
      {"two signs", "+-5", 0},
      {"sign alone", "-", 0},
      {"point ends the digits", "2.5", 2},
      {"exponent is not read", "1e5", 1},
      {"32767", "32767", 32767},
      {"32768 wraps", "32768", -32768},
      {"65535 wraps", "65535", -1},
      {"65536 wraps to 0", "65536", 0},
      {"-32768", "-32768", -32768},
      {"-32769 wraps", "-32769", 32767},
      {"-65536 wraps to 0", "-65536", 0},
      {"2^32 + 1", "4294967297", 1},
      {"leading zeros", "0000012345", 12345},
      {"NUL ends the digits", std::string("1\0002", 3), 1},
      {"NUL before the digits", std::string("\0002", 2), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_decimal(c.text.data(), c.text.size()), c.want);
  }
  // Only the given length is read.
  EXPECT_EQ(read_decimal("123", 2), 12);
  // The length leaves only the sign, so no digit is read and the result is 0 rather than -5.
  EXPECT_EQ(read_decimal("-5", 1), 0);
}

TEST(FieldCode, AppliesTheBlankRuleAndTheDecimalReading) {
  const struct {
    const char* name;
    // The line feed, where there is one, counts as a character of the record: "12\n" has length 3,
    // and its columns 1..2 hold '2' and the line feed.
    std::string record;
    int first, last;
    // A wanted -1 is ambiguous for two columns: both two spaces and the text "-1" give it. Three
    // or more spaces give 0, since only narrow fields can be blank here.
    int16_t want;
  } kCases[] = {
      {"one column: a space is blank", " \n", 0, 0, -1},
      {"one column: a digit", "7\n", 0, 0, 7},
      {"one column: a tab is not blank", "\t\n", 0, 0, 0},
      {"one column: a letter", "a\n", 0, 0, 0},
      {"one column: a lone minus sign", "-\n", 0, 0, 0},
      {"two columns: two spaces are blank", "  \n", 0, 1, -1},
      {"two columns: space and digit", " 7\n", 0, 1, 7},
      {"two columns: digit and space", "7 \n", 0, 1, 7},
      {"two columns: leading zero", "07\n", 0, 1, 7},
      {"two columns: -1 reads as the blank code", "-1\n", 0, 1, -1},
      {"two columns: -3", "-3\n", 0, 1, -3},
      {"two columns: plus sign", "+4\n", 0, 1, 4},
      {"two columns: trailing minus", "4-\n", 0, 1, 4},
      {"two columns: letter first", "x5\n", 0, 1, 0},
      {"three columns of spaces are not blank", "   \n", 0, 2, 0},
      {"three columns: spaces and 9", "  9\n", 0, 2, 9},
      {"three columns: space inside", "1 2\n", 0, 2, 1},
      {"five columns: 32767", "32767\n", 0, 4, 32767},
      {"five columns: 32768 wraps", "32768\n", 0, 4, -32768},
      {"five columns: 65536 wraps to 0", "65536\n", 0, 4, 0},
      {"field inside a longer record", "ab 42cd\n", 2, 4, 42},
      {"last below first", "12\n", 1, 0, 0},
      {"last below first on blanks", "  \n", 1, 0, 0},
      {"12: columns 0..1", "12\n", 0, 1, 12},
      {"12: columns 1..2 hold 2 and the line feed", "12\n", 1, 2, 2},
      {"12: columns 1..3 end at the record's end", "12\n", 1, 3, 2},
      {"12: the line feed alone", "12\n", 2, 2, 0},
      {"12: the record's end", "12\n", 3, 3, 0},
      {"12: line feed and end are not blank", "12\n", 2, 3, 0},
      {"12: a field past the record's end", "12\n", 4, 4, 0},
      {"12: a wide field past the record's end", "12\n", 10, 40, 0},
      {"5 space: the space is blank", "5 \n", 1, 1, -1},
      {"5 space: space and line feed are not blank", "5 \n", 1, 2, 0},
      {"last line without line feed: its digit", "3", 0, 0, 3},
      {"last line without line feed: its end", "3", 1, 1, 0},
      {"last line without line feed: two columns over one", "3", 0, 1, 3},
      {"a space at the record's end is not a blank pair", " ", 0, 1, 0},
      {"a space at the record's end is a blank column", " ", 0, 0, -1},
      {"empty line: column 0", "\n", 0, 0, 0},
      {"empty line: column 1", "\n", 1, 1, 0},
      {"empty line: columns 0..1", "\n", 0, 1, 0},
      {"NUL column", std::string("\0\n", 2), 0, 0, 0},
      {"NUL then digit", std::string("\0005\n", 3), 0, 1, 0},
      {"NUL ends the digits", std::string("5\0007\n", 4), 0, 2, 5},
      {"space and NUL are not blank", std::string(" \0\n", 3), 0, 1, 0},
      {"digits after a NUL are still inside the record", std::string("\0\0 9\n", 5), 3, 3, 9},
      {"white space before the sign", " -5\n", 0, 2, -5},
      {"end of a full 256-character record", repeat('x', 250) + "000042", 250, 300, 42},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(field_code(c.record.data(), static_cast<int>(c.record.size()), c.first, c.last),
              c.want);
  }
}

TEST(FieldCode, ReadsAWideFieldAsReadDecimalDoesWhereverItLies) {
  // Fields of 3 to 8 columns of blanks and digits are read eight bytes at a time; every other
  // text, and a field too near the record's ends for that, must come out as read_decimal reads
  // it. The characters favour the ones that field, blanks and digits in every order.
  const std::string alphabet = std::string("    0123456789 +-\t\n0099") + std::string("\0\x80\xff.", 4);
  // The fixed seed makes each run try the same records, so a failure can be reproduced. The
  // arithmetic wraps modulo 2^64, which unsigned integers define.
  uint64_t state = 12345;
  const auto next = [&state](uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The upper bits are used because the low bits of a generator with a power-of-two modulus
    // repeat after short periods.
    return (state >> 33) % n;
  };
  std::string record;
  for (int round = 0; round < 400000; ++round) {
    const int length = 1 + static_cast<int>(next(24));
    record.assign(static_cast<size_t>(length), ' ');
    const bool plain = next(2) == 0;  // blanks then digits, the usual field
    for (char& c : record) c = plain ? "0123456789"[next(10)] : alphabet[next(alphabet.size())];
    // The field starts inside the record, so the clipped size below is at least 1.
    const int first = static_cast<int>(next(static_cast<uint64_t>(length)));
    // Widths run from 3 to 10: 3 to 8 may take the eight-byte path, 9 and 10 must be turned down
    // by it, and the end may lie past the record.
    const int last = first + 2 + static_cast<int>(next(8));
    // Blanks go in from the field's first column and stop at the first draw other than 0, so they
    // form one leading run, often empty, with digits after it.
    if (plain)
      for (int i = first; i < std::min(last + 1, length) && next(3) == 0; ++i) record[i] = ' ';
    const int size = std::min(last + 1, length) - first;
    const int16_t want = read_decimal(record.data() + first, static_cast<size_t>(size));
    // An assertion that stops at the first mismatch keeps one defect from printing up to 400000
    // failures.
    ASSERT_EQ(field_code(record.data(), length, first, last), want)
        << "\"" << record << "\", columns " << first << ".." << last;
  }
}

TEST(ReadField, GivesWhatFieldCodeGivesForEveryCharacterOfANarrowField) {
  // The readers of one- and two-column fields look codes up in a table; the others, and a field
  // that runs past the record's end, fall back to field_code.
  const struct {
    // Columns 0..2 and the reversed 1..0 get no table. Columns 2..3 get one, but with at most
    // three characters the field never fits, so each read of it falls back.
    int first, last;
  } kFields[] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 3}, {0, 2}, {1, 0}};
  for (const auto& f : kFields) {
    SCOPED_TRACE("columns " + std::to_string(f.first) + ".." + std::to_string(f.last));
    // Declared before the reader and kept for the whole loop body, because the reader only points
    // into it.
    std::vector<int16_t> storage;
    const FieldReader reader = make_field_reader(f.first, f.last, &storage);
    for (int pair = 0; pair < 65536; ++pair) {
      // Room past the record's three characters, as a block of records has.
      const char record[16] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF),
                               '\n'};
      // The shorter lengths cut the field off: columns 1..2 use the table only at length 3, and at
      // length 1 they start past the end.
      for (int length = 1; length <= 3; ++length)
        ASSERT_EQ(read_field(reader, record, length), field_code(record, length, f.first, f.last))
            << "characters " << (pair >> 8) << " " << (pair & 0xFF) << ", length " << length;
    }
  }
}

TEST(LineFieldCode, ReadsSixtyFourBitCodesAndIsBlankWhenAllSpacesOrPastTheEnd) {
  // Records of whole lines: no line feed among their characters.
  const struct {
    // Plain C strings suffice because no case holds a NUL, and strlen then gives the record's
    // length.
    const char* record;
    int first, last;
    // Twenty-three nines give INT64_MAX: the 19th digit would pass the 64-bit range, so the value
    // is held there for the rest. The eight spaces are the one case long enough for the eight-byte
    // read.
    int64_t want;
  } kCases[] = {
      {" ", 0, 0, kBlankCode},          {"  ", 0, 1, kBlankCode},
      {"   ", 0, 2, kBlankCode},        {"        ", 0, 7, kBlankCode},
      {"12", 2, 4, kBlankCode},         {"12", 5, 5, kBlankCode},
      {"12", 1, 4, 2},                  {"12 ", 0, 2, 12},
      {"-1", 0, 1, -1},                 {"  -1", 0, 3, -1},
      {"96958", 0, 4, 96958},           {"65535 ", 0, 5, 65535},
      {"-32769", 0, 5, -32769},         {"123456789012345678", 0, 17, 123456789012345678},
      {"-12345678901234567", 0, 17, -12345678901234567},
      {"x5", 0, 1, 0},                  {"5x", 0, 1, 5},
      {"-", 0, 0, 0},                   {"\t", 0, 0, 0},
      {" 7 ", 0, 2, 7},                 {"1 2", 0, 2, 1},
      {"99999999999999999999999", 0, 22, INT64_MAX},
      {"12", 1, 0, kBlankCode},  // the wrong way round: no text
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("'") + c.record + "' " + std::to_string(c.first) + ".." +
                 std::to_string(c.last));
    const int length = static_cast<int>(std::strlen(c.record));
    EXPECT_EQ(line_field_code(c.record, length, c.first, c.last), c.want);
  }
}

TEST(LineFieldReader, GivesWhatLineFieldCodeGivesForEveryCharacterOfANarrowField) {
  const struct {
    int first, last;
  } kFields[] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}};
  for (const auto& f : kFields) {
    SCOPED_TRACE("columns " + std::to_string(f.first) + ".." + std::to_string(f.last));
    std::vector<int16_t> storage;
    CodeField field;
    field.lines = true;
    // The table marks a blank as kBlankEntry while the comparison below wants kBlankCode, so
    // read_code has to translate one into the other to pass.
    field.reader = make_line_field_reader(f.first, f.last, &storage);
    for (int pair = 0; pair < 65536; ++pair) {
      // The third character is a digit so that reading past the length would show: with the pair "
      // 7" and length 2, columns 1..2 must give 7, not 79.
      const char record[16] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF), '9'};
      // Length 0 stands for an empty line, where each of these fields has no text and must be
      // blank.
      for (int length = 0; length <= 3; ++length)
        ASSERT_EQ(read_code(field, record, length),
                  line_field_code(record, length, f.first, f.last))
            << "characters " << (pair >> 8) << " " << (pair & 0xFF) << ", length " << length;
    }
  }
}

}  // namespace
}  // namespace keldo
