// The count of records into tables: the one function that counts (count_run), what it counts
// (CountPlan: a run's tables, conditions and weighting) and what it gives (RunCounts: every table's
// exact counts by cell and weighting slot, and its accounting), which add up exactly (add_counts)
// across the pieces of the data, whatever the order.
//
// Every code a field yields counts (a 64-bit code read from whole lines, a 16-bit one by the
// classic rule), but for a blank field and the declared missing values, with no limit on the
// cells. All the tables of a run are counted in one pass, on the parallel scan with its ordered
// merge, so that every thread count gives the same counts. Each table also accounts for every
// record read: it is counted, or missing (a table variable was blank or a declared missing
// value), or filtered (a condition did not hold, or the if line's variable was blank where the
// classic table leaves such a case out), or, weighted by a weight field, of invalid weight (the
// field was blank or not a number), the first of these in that order.
//
// Memory: each table keeps, per scanning range, dense counts for a window of codes worked out
// from its fields' widths (a field of w columns yields only codes in a known range), the window
// cut down so that the run's dense counts stay within a few MiB per thread, and a hash map of
// the cases outside it, which grows only with the distinct cells that the data holds.
#ifndef KELDO_COUNT_H_
#define KELDO_COUNT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "condition.h"
#include "scan.h"
#include "settings.h"
#include "source.h"
#include "tables.h"
#include "weight_field.h"

namespace keldo {

// The codes a field of columns first..last (0-based, inclusive) can yield: for a field of w
// columns -(10^(w-1) - 1) .. 10^w - 1 (0 .. 9 for one column). Read by the classic rule, -1 is
// among them for one column, every 16-bit code from five columns on, and just 0 for columns
// given the wrong way round; read from whole lines (`lines`), fields of up to 18 columns.
struct CodeRange {
  int64_t low = 0;
  int64_t high = 0;
  int64_t size() const { return high - low + 1; }
};
CodeRange field_code_range(int first_column, int last_column, bool lines);

// The codes of a table's row variable and of its column variable (a one-way table's column code
// is 0).
void table_code_ranges(const TableRequest& request, bool lines, CodeRange* rows,
                       CodeRange* columns);

// What the counts of one run may take, over all its scanning ranges: the dense counts, and the
// ranges' hash maps (the run's own maps, which hold each distinct cell outside the windows
// once, come on top).
// Where the ranges' windows leave out codes of a table whose codes are few enough, its cases
// outside them are counted in dense counts that all the ranges share, of `shared_bytes` over
// all the tables (4 bytes a code), rather than in the maps. That is address space: only the
// pages of the columns met take memory.
struct CodeCountBudget {
  int64_t dense_bytes = int64_t{8} << 20;
  int64_t sparse_bytes = int64_t{8} << 20;
  int64_t shared_bytes = int64_t{64} << 20;
};

// The cases of one cell (or, one-way, one code) and weighting slot.
struct CellTally {
  int64_t row = 0;
  int64_t column = 0;  // 0 in a one-way table
  uint8_t slot = 0;    // the weighting slot of the weights section; 0 otherwise
  int32_t layer = 0;   // a layered table's: the cell's layer in TableCounts::layers; 0 otherwise
  int64_t cases = 0;
  WeightSum weight = 0;  // weight field: the sum of the cases' weights, in the run's units
};

// The exact count of one table of a run.
struct TableCounts {
  int64_t missing = 0, filtered = 0, invalid_weight = 0;
  std::vector<CellTally> cells;  // by layer, row, column and slot; none without cases
  // A layered table's layers that hold cases: each one's codes, one per layer variable, in
  // increasing order (of the first code, then the next...). Empty for a table without layers.
  std::vector<std::vector<int64_t>> layers;
  // Counted, but outside the codes of a plan that keeps only the classic ones (see CountPlan):
  // those cases are not in `cells`.
  int64_t outside = 0;
  // Replicate weights (CountPlan::replicate_weights, R of them): each cell's sums of its cases'
  // replicate weights, in the units of the weight field's sums: cell i's sum of replicate r at
  // replicate_sums[i x R + r]. Empty otherwise.
  std::vector<WeightSum> replicate_sums;
};

// The exact count of all the tables of a run, table i that of request i.
struct RunCounts {
  std::vector<TableCounts> tables;
  // Weight field: the sums are in units of 10^-scale.places, and `scale` bounds the weights
  // read (see sums_stay_exact).
  WeightScale scale;
  bool ended_at_ctrl_z = false;  // the data ended at a Ctrl-Z: nothing after it was counted
  int replicates = 0;  // the replicate weights each table's cells sum (TableCounts::replicate_sums)
  // A file of several record types: the records of types its dictionary does not describe,
  // skipped; -1 for a rectangular file.
  int64_t other_record_types = -1;
};

// Adds `from` into `into` (the same tables), exactly and in any order.
void add_counts(RunCounts* into, const RunCounts& from);

// What a run counts: its tables, its conditions and how it is weighted.
struct CountPlan {
  std::vector<TableRequest> tables;
  Condition condition;  // a case counts only when it holds (no nodes: always)
  // Weighted by a weight field when given (then the tables are not weighted by the weights
  // section).
  std::optional<WeightField> weight_field;
  // With a weight field, the replicate weights, each read by the weight field's rules: every
  // cell sums each of them too. A case whose weight or replicate weight is blank or not a
  // number is of invalid weight.
  std::vector<WeightField> replicate_weights;
  // The reports show only the classic codes (0..99 one-way, 0..19 by 0..19 two-way): the cases
  // of other codes are counted together, in TableCounts::outside.
  bool classic_codes_only = false;
  // The tables' variables keep their missing codes, as codes of the tables (but for a grouped
  // variable, whose codes are its groups); the conditions still fail on them.
  bool include_missing = false;
  CodeCountBudget budget;
};

// Counts every record of `source` for each table of the plan in one pass: the one count of
// records into tables, whatever the report. Table i of the counts is table i of the plan. Does
// not close the source.
RunCounts count_run(const CountPlan& plan, const TabulationSettings& settings,
                    DataSource* source, const ScanOptions& options);

// The rows and the columns of a table's counts that hold cases: those of its CodeTable, found
// in time and memory of the order of its cells (a one-way table has one column, or none).
void rows_and_columns_with_cases(const TableCounts& counts, int64_t* rows, int64_t* columns);

}  // namespace keldo

#endif  // KELDO_COUNT_H_
