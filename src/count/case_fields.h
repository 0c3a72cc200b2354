// The fields that a count reads: sets of codes, a variable's field read as its code with its
// blank and missing codes told apart, and the lookup of a run's fields.
#ifndef KELDO_CASE_FIELDS_H_
#define KELDO_CASE_FIELDS_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "fields.h"
#include "settings.h"
#include "tables.h"

namespace keldo {

// A set of codes over the whole signed 16-bit range.
struct CodeSet {
  std::array<uint64_t, 1024> bits = {};
  void add(int16_t code) {
    const uint16_t u = static_cast<uint16_t>(code);
    bits[u >> 6] |= uint64_t{1} << (u & 63);
  }
  bool has(int16_t code) const {
    const uint16_t u = static_cast<uint16_t>(code);
    return (bits[u >> 6] >> (u & 63)) & 1;
  }
};

// Calls add(code) for each code declared missing for variable `variable`: as a 64-bit code read
// from whole lines (`lines`), or as the classic rule reads it.
template <class Add>
void for_each_missing_code(const TabulationSettings& settings, int variable, bool lines,
                           const Add& add) {
  for (const MissingPair& pair : settings.missing.pairs)
    if (pair.variable >= 0 && pair.variable == variable)
      add(lines ? pair.wide_code : int64_t{pair.code});
}

// A set of 64-bit codes: those of the 16-bit range as bits, the rest in a sorted list.
struct WideCodeSet {
  CodeSet narrow;
  std::vector<int64_t> wide;  // sorted
  void add(int64_t code);
  [[gnu::always_inline]] bool has(int64_t code) const {
    if (code >= INT16_MIN && code <= INT16_MAX) return narrow.has(static_cast<int16_t>(code));
    return !wide.empty() && std::binary_search(wide.begin(), wide.end(), code);
  }
};

// A field read for the tables of every code, by the rule of its records: the classic one (a
// 16-bit code, -1 for a blank one- or two-column field) or that of whole lines (a 64-bit code,
// blank when all spaces or past the record's end). A blank field and, where `dropped` holds
// them, the variable's declared missing codes read as kBlankCode.
struct CodeField {
  FieldReader reader;   // its table holds kBlankEntry for every code that reads as kBlankCode
  bool lines = false;   // the rule of whole lines
  WideCodeSet dropped;  // the codes that read as kBlankCode, besides a blank field
  // A table variable's code groups: the field reads as the group's code, kBlankCode for a code
  // of no group (its table holds the group codes already).
  const VariableGroups* groups = nullptr;
};

[[gnu::always_inline]] inline int64_t entry_code(int16_t entry) {
  return entry == kBlankEntry ? kBlankCode : int64_t{entry};
}

[[gnu::always_inline]] inline int64_t read_code(const CodeField& field, const char* record,
                                                int length) {
  const FieldReader& f = field.reader;
  if (f.table != nullptr && f.last < length) return entry_code(read_field(f, record, length));
  int64_t code;
  if (field.lines) {
    code = line_field_code(record, length, f.first, f.last);
  } else {
    const int16_t classic = field_code(record, length, f.first, f.last);
    code = classic == -1 ? kBlankCode : classic;
  }
  if (code == kBlankCode || field.dropped.has(code)) return kBlankCode;
  if (field.groups != nullptr) [[unlikely]] {
    const int64_t group = group_code(*field.groups, code);
    return group == 0 ? kBlankCode : group;
  }
  return code;
}

// Makes `field` read the group codes of `groups`: its table's codes become theirs.
void group_code_field(const VariableGroups& groups, std::vector<int16_t>* storage,
                      CodeField* field);

// The field of columns first..last by the rule of whole lines (`lines`) or the classic one; with
// `variable` >= 0, its declared missing codes dropped. Its table is kept in *storage.
void make_code_field(int first, int last, bool lines, int variable,
                     const TabulationSettings& settings, std::vector<int16_t>* storage,
                     CodeField* field);

// The index in *fields of the field of `variable`, made by make(variable, &table, &field) and
// added when it is not there yet (*indices holds each field's variable, *field_tables their
// tables' storage). The tables are kept by address: room for every field must have been
// reserved.
template <class Field, class Make>
int field_index(const TableVariable& variable, std::vector<int>* indices,
                std::vector<Field>* fields, std::vector<std::vector<int16_t>>* field_tables,
                const Make& make) {
  for (size_t k = 0; k < indices->size(); ++k)
    if ((*indices)[k] == variable.index) return static_cast<int>(k);
  indices->push_back(variable.index);
  fields->emplace_back();
  field_tables->emplace_back();
  make(variable, &field_tables->back(), &fields->back());
  return static_cast<int>(fields->size() - 1);
}

}  // namespace keldo

#endif  // KELDO_CASE_FIELDS_H_
