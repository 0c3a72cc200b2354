/*
 * Fills the lookup tables through which read_field turns narrow fields into codes, by running
 * field_code or line_field_code once over every possible character or pair; fields of other widths
 * get no table.
 */
#include "fields.h"

namespace keldo {

FieldReader make_field_reader(int first, int last, std::vector<int16_t>* storage) {
  FieldReader field;
  field.first = first;
  field.last = last;
  if (last == first) {
    storage->resize(256);
    for (int c = 0; c < 256; ++c) {
      const char record[2] = {static_cast<char>(c), '\n'};
      (*storage)[c] = field_code(record, 2, 0, 0);
    }
    field.table = storage->data();
  } else if (last == first + 1) {
    storage->resize(65536);
    // The first character is the high byte of the index, as in read_field: '0' then '7' is entry
    // 0x3037, which holds 7.
    for (int pair = 0; pair < 65536; ++pair) {
      const char record[3] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF), '\n'};
      (*storage)[pair] = field_code(record, 3, 0, 1);
    }
    field.table = storage->data();
  }
  return field;
}

FieldReader make_line_field_reader(int first, int last, std::vector<int16_t>* storage) {
  FieldReader field;
  field.first = first;
  field.last = last;
  const auto entry = [](const char* record, int length, int to) {
    const int64_t code = line_field_code(record, length, 0, to);
    // Codes of one or two columns lie in -9..99, so the narrowing loses nothing, but kBlankCode
    // would be cut to 0 and needs its own entry.
    return code == kBlankCode ? kBlankEntry : static_cast<int16_t>(code);
  };
  if (last == first) {
    storage->resize(256);
    for (int c = 0; c < 256; ++c) {
      const char record[1] = {static_cast<char>(c)};
      (*storage)[c] = entry(record, 1, 0);
    }
    field.table = storage->data();
  } else if (last == first + 1) {
    storage->resize(65536);
    for (int pair = 0; pair < 65536; ++pair) {
      const char record[2] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF)};
      (*storage)[pair] = entry(record, 2, 1);
    }
    field.table = storage->data();
  }
  return field;
}

}  // namespace keldo
