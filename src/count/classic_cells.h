// The count of one classic table, unweighted and with no if line, whose variables are one or two
// columns wide: each variable's characters look up, in a table of its own, its part of the
// place that the record adds one to (its cell, the cases out of range or the missing ones), so
// that a record costs a load or two and an add, without a branch on its codes.
#ifndef KELDO_CLASSIC_CELLS_H_
#define KELDO_CLASSIC_CELLS_H_

#include <cstdint>
#include <vector>

#include "case_fields.h"
#include "fields.h"
#include "scan.h"
#include "source.h"
#include "tables.h"

namespace keldo {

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

// The counts of a table by cell (a one-way table's code, a two-way table's row * 20 + column),
// and its cases that are not counted in a cell.
struct CellCounts {
  std::vector<int64_t> cases;  // kOneWayCodes or kTwoWayCodes * kTwoWayCodes cells
  int64_t outside = 0;         // a code outside the classic ones
  int64_t missing = 0;         // a table variable was blank or a declared missing value
};

// Whether count_cells counts a table of these fields: each has a table of its codes.
bool counts_cells(const CaseField& row, const CaseField* column);

// Counts the one-way table of `row` (no `column`) or the two-way table of row by column over
// `source`, as the counters of one table do, into *counts. Returns true when the data ended at
// a Ctrl-Z.
bool count_cells(const CaseField& row, const CaseField* column, DataSource* source,
                 const ScanOptions& options, CellCounts* counts);

}  // namespace keldo

#endif  // KELDO_CLASSIC_CELLS_H_
