/*
 * Tells a record's type from its field and lays out the composite record in which the unit's
 * record is followed by those above it. make_hierarchy_scan runs record_type_of once for each byte
 * value where one column settles the type, so that the scan can look types up instead of parsing
 * each record.
 */
#include "hierarchy.h"

#include "fatal.h"

namespace keldo {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int record_type_of(const RecordTypes& types, const char* record, int length) {
  int first = types.first_column;
  // A record that ends before or inside the field is read only to its last byte.
  int last = types.last_column < length ? types.last_column : length - 1;
  while (first <= last && is_blank(record[first])) ++first;
  while (last >= first && is_blank(record[last])) --last;
  const std::string_view code(record + first,
                              static_cast<size_t>(last >= first ? last - first + 1 : 0));
  if (types.string_codes) {
    for (size_t t = 0; t < types.types.size(); ++t)
      if (types.types[t].code == code) return static_cast<int>(t);
    return -1;
  }
  // A number: an optional sign and digits, nothing else.
  size_t i = 0;
  bool negative = false;
  if (i < code.size() && (code[i] == '+' || code[i] == '-')) negative = code[i++] == '-';
  // At most 18 digits, leading zeros included, so the value below cannot overflow int64_t.
  if (i == code.size() || code.size() - i > 18) return -1;
  int64_t value = 0;
  for (; i < code.size(); ++i) {
    if (code[i] < '0' || code[i] > '9') return -1;
    value = value * 10 + (code[i] - '0');
  }
  if (negative) value = -value;
  // Compared by value: "001" and "+1" both match the number 1.
  for (size_t t = 0; t < types.types.size(); ++t)
    if (types.types[t].number == value) return static_cast<int>(t);
  return -1;
}

HierarchyScan make_hierarchy_scan(const RecordTypes& types, int unit) {
  HierarchyScan scan;
  scan.types = types;
  scan.unit = unit;
  scan.offsets.assign(static_cast<size_t>(unit) + 1, 0);
  int at = types.types[static_cast<size_t>(unit)].length;
  // Upward from the unit: lengths 12, 4, 8 with unit 2 give offsets 12, 8, 0 and width 24.
  for (int t = unit - 1; t >= 0; --t) {
    scan.offsets[static_cast<size_t>(t)] = at;
    at += types.types[static_cast<size_t>(t)].length;
  }
  scan.width = at;
  scan.by_byte = types.first_column == types.last_column;
  for (const RecordType& type : types.types)
    scan.by_byte = scan.by_byte && type.code.size() == 1 &&
                   (types.string_codes || (type.number >= 0 && type.number <= 9));
  std::string record(static_cast<size_t>(types.first_column) + 1, ' ');
  // Without by_byte the table stays all 0, which would read as the top type, so by_byte must be
  // tested first.
  for (int byte = 0; byte < 256 && scan.by_byte; ++byte) {
    record.back() = static_cast<char>(byte);
    scan.type_of_byte[byte] =
        static_cast<int8_t>(record_type_of(types, record.data(), static_cast<int>(record.size())));
  }
  return scan;
}

// `type` must be a described type's index, not -1: it is used unchecked.
void throw_record_before_top(long line, const HierarchyScan& scan, int type) {
  throw record_before_top(line, scan.types.types[static_cast<size_t>(type)].code,
                          scan.types.types[0].code);
}

}  // namespace keldo
