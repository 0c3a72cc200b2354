// Tables of every code: the count behind the reports other than the classic ones. Every code a
// field yields counts (-32768 to 32767, but for -1, which is a blank field, and the declared
// missing values), with no range of codes shown and no limit on the cells. All the tables of a
// run are counted in one pass, on the parallel scan with its ordered merge, into exact 64-bit
// case counts by weighting slot, so that every thread count gives the same tables. Where a
// code lies inside the classic ranges, its counts are the very numbers the classic report is
// built from.
//
// Each table also accounts for every record read: it is counted, or missing (a table variable
// was blank or a declared missing value), or filtered (a condition did not hold, or the if
// line's variable was blank where the classic table leaves such a case out), or, weighted by a
// weight field, of invalid weight (the field was blank or not a number), the first of these in
// that order.
//
// The count of a run (RunCounts) is kept apart from the tables made from it, so that the counts
// of several runs, over pieces of the data, add up exactly to those of one run.
//
// Memory: each table keeps, per scanning range, dense counts for a window of codes worked out
// from its fields' widths (a field of w columns yields only codes in a known range), the window
// cut down so that the run's dense counts stay within a few MiB per thread, and a hash map of
// the cases outside it, which grows only with the distinct cells that the data holds.
#ifndef KELDO_CODE_TABLES_H_
#define KELDO_CODE_TABLES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One code of a one-way table, or one row or column of a two-way table.
struct CodeCount {
  int64_t code = 0;
  int64_t cases = 0;    // exact
  double weighted = 0;  // the weighted count; the case count in an unweighted run
  const std::string* label = nullptr;  // as written, or none
  WeightSum exact = 0;  // weighted by a weight field: the exact sum, in the table's units
};

// One cell of a two-way table that holds cases.
struct CellCount {
  int64_t row = 0;
  int64_t column = 0;
  int64_t cases = 0;
  double weighted = 0;
  WeightSum exact = 0;  // weight field: the exact sum
};

// The association statistics of a two-way table, over its rows and columns with a non-zero
// total, from the weighted counts in a weighted run (the case counts otherwise).
struct TableStatistics {
  bool from_weighted = false;
  bool has_df = false;  // (rows - 1) x (columns - 1) > 0: then the tests below are given
  int64_t df = 0;
  double chi_square = 0, chi_square_p = 0;
  double likelihood_ratio = 0, likelihood_ratio_p = 0;
  double cramers_v = 0;
  bool has_expected = false;  // the table holds a case
  double min_expected = 0;    // the smallest expected count of any cell
  int64_t expected_below_5 = 0;  // cells whose expected count is below 5
};

// One table of every code, ready to render: no renderer counts.
struct CodeTable {
  TableVariable row;                    // the row, or only, variable
  std::optional<TableVariable> column;  // two-way tables only
  bool weighted = false;  // by the weights section or by a weight field
  int64_t records = 0;  // records read: counted + missing + filtered + invalid_weight
  int64_t counted = 0;
  int64_t missing = 0;
  int64_t filtered = 0;
  int64_t invalid_weight = 0;  // weight field: cases whose weight was blank or not a number
  double weighted_total = 0;  // of the counted cases; the case count in an unweighted run
  WeightSum exact_total = 0;  // weight field: the exact sum
  int weight_places = -1;     // weight field: the places of the exact sums; -1 otherwise
  // One-way: the codes counted. Two-way: the rows' totals; `columns` the columns'. Codes in
  // increasing order, those without cases left out.
  std::vector<CodeCount> rows, columns;
  std::vector<CellCount> cells;  // two-way: the cells that hold cases, by row then column
};

// A whole run of tables of every code, as the renderers take it.
struct CodeReport {
  std::string parameter_file;  // as given
  std::string data_file;       // as given or as the file line named it; "-" standard input
  bool weighted = false;
  // Weighted by a weight field: its variable, and the decimal places of the exact sums (the
  // most of any weight read); places -1 otherwise.
  std::string weight_field;
  int weight_places = -1;
  int64_t records = 0;  // records read
  std::vector<std::string> conditions;  // in force: the if line's, then those of -i, as written
  std::vector<CodeTable> tables;
  int threads = 1;  // that a renderer may use
};

// What the counts of one run may take, over all its scanning ranges: the dense counts, and the
// ranges' hash maps (the run's own maps, which hold each distinct cell outside the windows
// once, come on top).
struct CodeCountBudget {
  int64_t dense_bytes = int64_t{8} << 20;
  int64_t sparse_bytes = int64_t{8} << 20;
};

// The cases of one cell (or, one-way, one code) and weighting slot.
struct CellTally {
  int64_t row = 0;
  int64_t column = 0;  // 0 in a one-way table
  uint8_t slot = 0;    // the weighting slot of the weights section; 0 otherwise
  int64_t cases = 0;
  WeightSum weight = 0;  // weight field: the sum of the cases' weights, in the run's units
};

// The exact count of one table of a run.
struct TableCounts {
  int64_t missing = 0, filtered = 0, invalid_weight = 0;
  std::vector<CellTally> cells;  // by row, column and slot; none without cases
  // Counted, but outside the codes of a plan that keeps only the classic ones (see CountPlan):
  // those cases are not in `cells`.
  int64_t outside = 0;
};

// The exact count of all the tables of a run, table i that of request i.
struct RunCounts {
  std::vector<TableCounts> tables;
  // Weight field: the sums are in units of 10^-scale.places, and `scale` bounds the weights
  // read (see sums_stay_exact).
  WeightScale scale;
  bool ended_at_ctrl_z = false;  // the data ended at a Ctrl-Z: nothing after it was counted
};

// Adds `from` into `into` (the same tables), exactly and in any order.
void add_counts(RunCounts* into, const RunCounts& from);

// What a run counts: its tables, its conditions and how it is weighted.
struct CountPlan {
  std::vector<TableRequest> tables;
  std::vector<CaseCondition> conditions;  // a case counts only when every one holds
  // Weighted by a weight field when given (then the tables are not weighted by the weights
  // section).
  std::optional<WeightField> weight_field;
  // The reports show only the classic codes (0..99 one-way, 0..19 by 0..19 two-way): the cases
  // of other codes are counted together, in TableCounts::outside.
  bool classic_codes_only = false;
  CodeCountBudget budget;
};

// Counts every record of `source` for each table of the plan in one pass: the one count of
// records into tables, whatever the report. Table i of the counts is table i of the plan. Does
// not close the source.
RunCounts count_run(const CountPlan& plan, const TabulationSettings& settings,
                    DataSource* source, const ScanOptions& options);

// The tables of a run's counts. Labels point into `settings`, which must outlive the tables.
// Throws when the sums of a weight field could have wrapped.
std::vector<CodeTable> make_code_tables(const std::vector<TableRequest>& requests,
                                        const TabulationSettings& settings,
                                        const RunCounts& counts,
                                        const WeightField* weight_field = nullptr);

// count_run, then make_code_tables.
std::vector<CodeTable> count_code_tables(const std::vector<TableRequest>& requests,
                                         const std::vector<CaseCondition>& conditions,
                                         const TabulationSettings& settings, DataSource* source,
                                         const ScanOptions& options,
                                         const CodeCountBudget& budget = {});

// The classic tally of a table of every code: its cases of codes 0..99 (one-way) or of cells
// of codes 0..19 (two-way), by slot, and those counted outside them; weighted by a weight
// field, *sums gets the cells' exact sums in units of 10^-places.
void classic_tally(const TableCounts& counts, bool two_way, int places, CaseTally* tally,
                   ExactCells* sums = nullptr);

// The statistics of a two-way table from its cells and totals, as count_code_tables gives them.
TableStatistics two_way_statistics(const CodeTable& table);

// The rows and the columns of a table's counts that hold cases: those of its CodeTable, found
// in time and memory of the order of its cells (a one-way table has one column, or none).
void rows_and_columns_with_cases(const TableCounts& counts, int64_t* rows, int64_t* columns);

}  // namespace keldo

#endif  // KELDO_CODE_TABLES_H_
