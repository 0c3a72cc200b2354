// Files of several record types: each household record followed by its persons' records, told
// apart by a record-type field. The scan turns such a file into records of one kind, a record
// for each record of the counted type (the unit) with the records above it appended: a person's
// line padded to its type's length, then its household's line. The counting sees those
// composite records as it would the lines of a rectangular file, so nothing else changes.
//
// A household belongs to the range in which its own record begins. A range that does not begin
// the data skips the records before its first top-level record (they belong to a household of
// the range before); a range finishes its last household past its end, up to the next
// top-level record. Ranges that tile a file so give every record once.
#ifndef KELDO_HIERARCHY_H_
#define KELDO_HIERARCHY_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "block_scan.h"
#include "source.h"

namespace keldo {

constexpr int kMaxRecordTypes = 32;  // a variable's types are a mask of 32 bits

struct RecordType {
  std::string code;     // as its field holds it, blanks around it removed
  int64_t number = 0;   // the code's number, for a numeric record-type field
  int length = 1;       // the columns its variables read, at least 1
};

// The record types of a file, from the top (households) down. None: a rectangular file.
struct RecordTypes {
  int first_column = 0;  // the record-type field, 0-based, inclusive
  int last_column = 0;
  bool string_codes = false;  // the field holds text, compared as such; else a number
  std::vector<RecordType> types;
};

// The type of a record (its index in `types`), or -1 for a type they do not describe.
int record_type_of(const RecordTypes& types, const char* record, int length);

// What the scan makes of a file of several record types: the records of type `unit`, each with
// the records above it in the composite, type t's record at offsets[t] (the unit's at 0).
struct HierarchyScan {
  RecordTypes types;
  int unit = 0;
  std::vector<int> offsets;  // by type 0..unit
  int width = 0;             // of the composite record
  // A field of one column whose codes are one character each (as most are) is told by its
  // byte alone: the type of each byte, -1 for none.
  bool by_byte = false;
  int8_t type_of_byte[256] = {};
  // Set by each scan: the records of types that `types` does not describe, skipped.
  int64_t other_records = 0;
};

// The scan of `types` counting type `unit`: its offsets and width.
HierarchyScan make_hierarchy_scan(const RecordTypes& types, int unit);

// A fault of the data: a record below the top type before any record of the top type.
[[noreturn]] void throw_record_before_top(long line, const HierarchyScan& scan, int type);

// The state of one range's scan of a hierarchical file.
struct HierarchyRange {
  // `starts_data`: the range holds the data's first line (an empty range at 0 holds none).
  explicit HierarchyRange(const HierarchyScan* hierarchy = nullptr, bool starts_data = true)
      : scan(hierarchy), at_start(starts_data) {
    if (scan == nullptr) return;
    composite.assign(static_cast<size_t>(scan->width), ' ');
  }
  const HierarchyScan* scan;
  bool at_start;           // the range begins the data: a record before the top is a fault
  bool top_seen = false;   // a top-level record has been met
  bool tail = false;       // finishing the last household past the range's end
  bool done = false;       // the household finished: later records belong to the next range
  long line = 0;           // the records met, for messages (from the data's start)
  int64_t other = 0;       // records of types not described
  std::vector<char> composite;  // the unit's record, then the current records above it
};

// Hands `visit` one composite record for each record of the unit type, keeping the current
// records above it in the range's state; records of no described type are counted and
// skipped, and so are those below the unit. Whole lines, without their line feed.
template <class Visit>
struct HierarchyVisit {
  Visit visit;
  HierarchyRange* range;

  void operator()(const char* record, int length) {
    HierarchyRange& r = *range;
    if (r.done) return;
    ++r.line;
    const HierarchyScan& s = *r.scan;
    const int column = s.types.first_column;
    const int type = !s.by_byte       ? record_type_of(s.types, record, length)
                     : column < length ? s.type_of_byte[static_cast<unsigned char>(record[column])]
                                       : -1;
    if (type == 0) {
      if (r.tail) {
        r.done = true;
        return;
      }
      r.top_seen = true;
    } else if (!r.top_seen) {
      // Before the first household of a range that does not begin the data: the range before
      // counts these records. (Only a range that begins the data finishes a household it has
      // not seen begin.)
      if (!r.at_start) return;
      if (type > 0 && type <= s.unit) throw_record_before_top(r.line, s, type);
    }
    if (type < 0) {
      ++r.other;
      return;
    }
    if (type > s.unit) return;
    if (type == s.unit) {
      if (s.unit == 0) return visit(record, length);
      const int own = s.types.types[static_cast<size_t>(type)].length;
      const int kept = length < own ? length : own;
      std::memcpy(r.composite.data(), record, static_cast<size_t>(kept));
      std::memset(r.composite.data() + kept, ' ', static_cast<size_t>(own - kept));
      return visit(static_cast<const char*>(r.composite.data()), s.width);
    }
    // A record above the unit: the current one of its type, and those below it are gone.
    const int own = s.types.types[static_cast<size_t>(type)].length;
    const int kept = length < own ? length : own;
    char* place = r.composite.data() + s.offsets[static_cast<size_t>(type)];
    std::memcpy(place, record, static_cast<size_t>(kept));
    std::memset(place + kept, ' ', static_cast<size_t>(own - kept));
    for (int below = type + 1; below < s.unit; ++below) {
      const int offset = s.offsets[static_cast<size_t>(below)];
      std::memset(r.composite.data() + offset, ' ',
                  static_cast<size_t>(s.types.types[static_cast<size_t>(below)].length));
    }
  }
  void finish() {
    if constexpr (requires { visit.finish(); }) visit.finish();
  }
};

// After a range's own lines: its last household's records past `from` (the range's end), up to
// the next top-level record or the end of the data, read a stretch at a time.
template <class Visit>
void finish_household(const DataSource& source, int64_t from, HierarchyRange* range,
                      Visit& visit, bool whole_lines) {
  constexpr int64_t kStretch = int64_t{64} << 10;
  // A range without a household of its own has nothing to finish: the one before it does.
  if (!range->top_seen && !range->at_start) return;
  range->tail = true;
  for (int64_t at = from; !range->done; at += kStretch)
    if (scan_range(source, ScanRange{at, at + kStretch}, visit, size_t{kStretch}, nullptr,
                   nullptr, whole_lines))
      break;
}

}  // namespace keldo

#endif  // KELDO_HIERARCHY_H_
