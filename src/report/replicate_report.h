// The errors of a table's estimates from its cells' replicate sums, as the report model holds
// them beside the table: each row's, column's and cell's weighted count and shares with their
// standard errors, and a two-way table's design-based tests.
#ifndef KELDO_REPLICATE_REPORT_H_
#define KELDO_REPLICATE_REPORT_H_

#include <cstdint>
#include <vector>

#include "count.h"
#include "rao_scott.h"
#include "replicate_estimates.h"

namespace keldo {

// A row or column code (or a one-way table's code): its weighted count, and its share of the
// table (a one-way table's valid percent).
struct CodeErrors {
  int64_t code = 0;
  Estimate weighted, percent;
};

// A cell that holds cases: its weighted count and its shares of the table, its row and its
// column.
struct CellErrors {
  int64_t row = 0, column = 0;
  Estimate weighted, percent, row_percent, column_percent;
};

struct TableErrors {
  std::vector<CodeErrors> rows, columns;  // in increasing code order
  std::vector<CellErrors> cells;          // by row, then column
  Estimate total;
  RaoScottTest tests;  // two-way tables
};

// The errors of the table whose cells (by row, then column, each of one slot: a weight field
// weights them) and replicate sums are `counts`', its sums in units of 10^-places.
TableErrors table_errors(const TableCounts& counts, bool two_way, const ReplicateSpread& spread,
                         int places);

// The errors of the code `code` among `of`, or none.
const CodeErrors* code_errors(const std::vector<CodeErrors>& of, int64_t code);
// The errors of the cell (row, column), or none (a cell without cases).
const CellErrors* cell_errors(const TableErrors& errors, int64_t row, int64_t column);

}  // namespace keldo

#endif  // KELDO_REPLICATE_REPORT_H_
