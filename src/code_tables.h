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
// line's variable was blank where the classic table leaves such a case out), the first of these
// in that order.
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

namespace keldo {

// The codes a field of columns first..last (0-based, inclusive) can yield, -1 included: for a
// field of w columns -(10^(w-1) - 1) .. 10^w - 1 (0 .. 9 for one column), every 16-bit code
// from five columns on; just 0 for columns given the wrong way round.
struct CodeRange {
  int low = 0;
  int high = 0;
  int size() const { return high - low + 1; }
};
CodeRange field_code_range(int first_column, int last_column);

// One code of a one-way table, or one row or column of a two-way table.
struct CodeCount {
  int code = 0;
  int64_t cases = 0;    // exact
  double weighted = 0;  // the weighted count; the case count in an unweighted run
  const std::string* label = nullptr;  // as written, or none
};

// One cell of a two-way table that holds cases.
struct CellCount {
  int row = 0;
  int column = 0;
  int64_t cases = 0;
  double weighted = 0;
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
  bool weighted = false;
  int64_t records = 0;  // records read: counted + missing + filtered
  int64_t counted = 0;
  int64_t missing = 0;
  int64_t filtered = 0;
  double weighted_total = 0;  // of the counted cases; the case count in an unweighted run
  // One-way: the codes counted. Two-way: the rows' totals; `columns` the columns'. Codes in
  // increasing order, those without cases left out.
  std::vector<CodeCount> rows, columns;
  std::vector<CellCount> cells;  // two-way: the cells that hold cases, by row then column
  TableStatistics statistics;    // two-way only
};

// A whole run of tables of every code, as the renderers take it.
struct CodeReport {
  std::string parameter_file;  // as given
  std::string data_file;       // as given or as the file line named it; "-" standard input
  bool weighted = false;
  int64_t records = 0;  // records read
  std::vector<std::string> conditions;  // in force: the if line's, then those of -i, as written
  std::vector<CodeTable> tables;
};

// What the counts of one run may take, over all its scanning ranges: the dense counts, and the
// ranges' hash maps (the run's own maps, which hold each distinct cell outside the windows
// once, come on top).
struct CodeCountBudget {
  int64_t dense_bytes = int64_t{8} << 20;
  int64_t sparse_bytes = int64_t{8} << 20;
};

// Counts every record of `source` for each table of `requests` in one pass, a case counting
// only when every one of `conditions` holds; table i belongs to request i. Labels point into
// `settings`, which must outlive the tables. Does not close the source.
std::vector<CodeTable> count_code_tables(const std::vector<TableRequest>& requests,
                                         const std::vector<CaseCondition>& conditions,
                                         const TabulationSettings& settings, DataSource* source,
                                         const ScanOptions& options,
                                         const CodeCountBudget& budget = {});

// The statistics of a two-way table from its cells and totals, as count_code_tables gives them.
TableStatistics two_way_statistics(const CodeTable& table);

}  // namespace keldo

#endif  // KELDO_CODE_TABLES_H_
