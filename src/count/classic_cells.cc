#include "classic_cells.h"

#include <algorithm>
#include <cstring>

namespace keldo {

namespace {

// The places a record adds one to. A one-way table's row part is the place itself: its code,
// then the cases out of range and the missing ones. A two-way table's place is the sum of its
// row's part (row * 20) and its column's (column), held at kMissing: out of range, a part is
// kOutside and the sum falls in [kOutside, kMissing); missing, it is kMissing, and so is the
// place, whatever the other part.
constexpr int kOneWayOutside = kOneWayCodes;
constexpr int kOneWayMissing = kOneWayCodes + 1;
constexpr int kCells = kTwoWayCodes * kTwoWayCodes;
constexpr int kOutside = kCells;
constexpr int kMissing = 2 * kOutside + 1;
constexpr int kPlaces = kMissing + 1;
constexpr int kOneWayPlaces = kOneWayMissing + 1;
static_assert((kTwoWayCodes - 1) * kTwoWayCodes + kOutside < kMissing);

uint16_t one_way_part(int16_t code) {
  if (code == -1) return kOneWayMissing;
  return code >= 0 && code < kOneWayCodes ? static_cast<uint16_t>(code) : kOneWayOutside;
}

uint16_t two_way_part(int16_t code, int scale) {
  if (code == -1) return kMissing;
  return code >= 0 && code < kTwoWayCodes ? static_cast<uint16_t>(code * scale) : kOutside;
}

// A field's parts by its two characters from its first column as one little-endian 16-bit
// number, the second masked off for a field of one column.
struct FieldParts {
  int first = 0;
  uint16_t mask = 0;
  std::vector<uint16_t> parts;
};

// `part` maps a code to its part.
template <class Part>
FieldParts field_parts(const FieldReader& reader, const Part& part) {
  FieldParts field;
  field.first = reader.first;
  if (reader.first == reader.last) {
    field.mask = 0xFF;
    field.parts.resize(256);
    for (int c = 0; c < 256; ++c) field.parts[static_cast<size_t>(c)] = part(reader.table[c]);
  } else {
    field.mask = 0xFFFF;
    field.parts.resize(65536);
    for (int key = 0; key < 65536; ++key)
      field.parts[static_cast<size_t>(key)] = part(reader.table[(key & 0xFF) << 8 | key >> 8]);
  }
  return field;
}

struct CellRules {
  const CaseField* row;
  const CaseField* column;
  FieldParts row_parts, column_parts;
  int shortest = 0;  // a record of this many characters or more holds both characters of each
};

template <bool kTwoWay>
struct PlaceTally {
  static constexpr int kCounts = kTwoWay ? kPlaces : kOneWayPlaces;
  int64_t counts[kCounts] = {};
};

template <bool kTwoWay>
void add_tally(PlaceTally<kTwoWay>* into, const PlaceTally<kTwoWay>& from) {
  for (int i = 0; i < PlaceTally<kTwoWay>::kCounts; ++i) into->counts[i] += from.counts[i];
}

// The place of a record too short for the tables' reads.
[[gnu::noinline]] int short_record_place(const CellRules& r, const char* record, int length) {
  const int16_t row = read_case_code(*r.row, record, length);
  if (r.column == nullptr) return one_way_part(row);
  return std::min(
      two_way_part(row, kTwoWayCodes) + two_way_part(read_case_code(*r.column, record, length), 1),
      kMissing);
}

template <bool kTwoWay>
struct CellCounter {
  const CellRules* rules;
  PlaceTally<kTwoWay>* tally;
  const uint16_t* row_parts;
  const uint16_t* column_parts;
  [[gnu::always_inline]] void operator()(const char* record, int length) const {
    const CellRules& r = *rules;
    if (length < r.shortest) [[unlikely]] {
      ++tally->counts[short_record_place(r, record, length)];
      return;
    }
    uint16_t key;
    std::memcpy(&key, record + r.row_parts.first, 2);
    size_t place = row_parts[key & r.row_parts.mask];
    if constexpr (kTwoWay) {
      std::memcpy(&key, record + r.column_parts.first, 2);
      place = std::min<size_t>(place + column_parts[key & r.column_parts.mask], kMissing);
    }
    ++tally->counts[place];
  }
};

}  // namespace

bool counts_cells(const CaseField& row, const CaseField* column) {
  return row.reader.table != nullptr && (column == nullptr || column->reader.table != nullptr);
}

bool count_cells(const CaseField& row, const CaseField* column, DataSource* source,
                 const ScanOptions& options, CellCounts* counts) {
  CellRules rules;
  rules.row = &row;
  rules.column = column;
  rules.shortest = row.reader.first + 2;
  bool at_ctrl_z;
  if (column == nullptr) {
    PlaceTally<false> total;
    rules.row_parts = field_parts(row.reader, one_way_part);
    at_ctrl_z = scan_source(
        source, options,
        [&](PlaceTally<false>* part) {
          return CellCounter<false>{&rules, part, rules.row_parts.parts.data(), nullptr};
        },
        &total);
    counts->cases.resize(kOneWayCodes);
    for (int code = 0; code < kOneWayCodes; ++code) counts->cases[code] = total.counts[code];
    counts->outside = total.counts[kOneWayOutside];
    counts->missing = total.counts[kOneWayMissing];
    return at_ctrl_z;
  }
  rules.row_parts =
      field_parts(row.reader, [](int16_t code) { return two_way_part(code, kTwoWayCodes); });
  rules.column_parts =
      field_parts(column->reader, [](int16_t code) { return two_way_part(code, 1); });
  rules.shortest = std::max(rules.shortest, column->reader.first + 2);
  PlaceTally<true> total;
  at_ctrl_z = scan_source(
      source, options,
      [&](PlaceTally<true>* part) {
        return CellCounter<true>{&rules, part, rules.row_parts.parts.data(),
                                 rules.column_parts.parts.data()};
      },
      &total);
  counts->cases.resize(kCells);
  for (int cell = 0; cell < kCells; ++cell) counts->cases[cell] = total.counts[cell];
  counts->outside = 0;
  for (int place = kOutside; place < kMissing; ++place) counts->outside += total.counts[place];
  counts->missing = total.counts[kMissing];
  return at_ctrl_z;
}

}  // namespace keldo
