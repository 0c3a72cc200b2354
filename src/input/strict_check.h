// The check of --strict: every field that a run reads (a table's variables, a condition's, the
// if line's and, when weighted by the weights section, the weighting variable's) must be blank
// or a number (blanks, an optional sign, digits, blanks) and lie wholly inside its record. The
// check is made as the data is counted, on every range of the scan: each range counts its lines
// and notes its first fault, and the first fault of the data is that of the first range in file
// order that has one, its line number counted from the start. So the data is read once, from a
// file, a pipe or compressed alike.
#ifndef KELDO_STRICT_CHECK_H_
#define KELDO_STRICT_CHECK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldo {

// Whether a field's text is blank or a number: blanks (spaces or tabs), an optional sign,
// at least one digit, blanks.
bool is_blank_or_number(std::string_view text);

// A field that --strict checks.
struct StrictField {
  std::string name;      // the variable, lower case
  int first_column = 0;  // 0-based
  int last_column = 0;   // 0-based, inclusive
};

// What the check found in one range of the scan (or the whole of a stream).
struct StrictRange {
  int64_t lines = 0;  // lines (records that end with a line feed) read so far
  bool faulty = false;
  int64_t line = 0;      // the fault's line, from 1 at the range's start
  size_t field = 0;      // the field at fault
  bool past_end = false;  // the field runs past its record's end (else it is not a number)
  std::string text;      // the field's text, or the record's from the field on
};

// Checks one record (`length` characters, its line feed included when it has one), noting the
// first fault of the range.
void check_record(const std::vector<StrictField>& fields, const char* record, int length,
                  StrictRange* range);

// Throws the FatalError of the first fault of ranges[0 .. count) (in file order), if any.
void throw_first_fault(const std::vector<StrictField>& fields, const StrictRange* ranges,
                       size_t count);

// A scan's visitor with the check made before each record is counted.
template <class Visit>
struct StrictVisit {
  Visit inner;
  const std::vector<StrictField>* fields;
  StrictRange* range;
  [[gnu::always_inline]] void operator()(const char* record, int length) {
    check_record(*fields, record, length, range);
    inner(record, length);
  }
  void finish() {
    if constexpr (requires { inner.finish(); }) inner.finish();
  }
};

}  // namespace keldo

#endif  // KELDO_STRICT_CHECK_H_
