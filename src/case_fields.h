// The fields that a count reads, shared by the count of one table and the count of several in
// one pass: a variable's code with its blank and missing codes turned into -1, and a weighting
// code's slot.
#ifndef KELDO_CASE_FIELDS_H_
#define KELDO_CASE_FIELDS_H_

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

// A tabulated variable's field, read as its code with blank and declared-missing codes already
// turned into -1.
struct CaseField {
  FieldReader reader;  // its table, when it has one, gives the code after that test
  CodeSet dropped;     // -1 and the codes declared missing for the variable
};

[[gnu::always_inline]] inline int16_t read_case_code(const CaseField& field, const char* record,
                                                     int length) {
  const FieldReader& f = field.reader;
  if (f.table != nullptr && f.last < length) return read_field(f, record, length);
  const int16_t code = field_code(record, length, f.first, f.last);
  return field.dropped.has(code) ? int16_t{-1} : code;
}

// Makes the field of `variable`, its table kept in *storage.
void make_case_field(const TableVariable& variable, const TabulationSettings& settings,
                     std::vector<int16_t>* storage, CaseField* field);

inline int weight_slot(int16_t code) {
  return code >= 0 && code < kWeightCodes ? code : kWeightCodes;
}

// A condition of the command line: its field and the codes for which it holds (never a blank
// field, never a declared missing value of its variable).
struct ConditionRule {
  FieldReader field;
  CodeSet passes;
  std::vector<int16_t> table;  // storage of the field reader's table
};

void make_condition_rule(const CaseCondition& condition, const TabulationSettings& settings,
                         ConditionRule* rule);

// Adds to *passes every code for which the parameter file's if line holds.
void add_filter_passes(const CaseFilter& filter, CodeSet* passes);

// The index in *fields of the field of `variable`, made and added when it is not there yet
// (*indices holds each field's variable, *field_tables their tables' storage). The tables are
// kept by address: room for every field must have been reserved.
int field_of(const TableVariable& variable, const TabulationSettings& settings,
             std::vector<int>* indices, std::vector<CaseField>* fields,
             std::vector<std::vector<int16_t>>* field_tables);

}  // namespace keldo

#endif  // KELDO_CASE_FIELDS_H_
