// The report model: the tables of a run's counts, ready to render. One function makes it from
// the counts (make_code_tables), and the statistics of a two-way table are worked out here too:
// the renderers only format what it holds.
#ifndef KELDO_REPORT_MODEL_H_
#define KELDO_REPORT_MODEL_H_

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "classic_model.h"
#include "count.h"
#include "replicate_report.h"
#include "settings.h"
#include "tables.h"
#include "weight_field.h"

namespace keldo {

// One code of a one-way table, or one row or column of a two-way table.
struct CodeCount {
  int64_t code = 0;
  int64_t cases = 0;    // exact
  double weighted = 0;  // the weighted count; the case count in an unweighted run
  const std::string* label = nullptr;  // as written, or none
  WeightSum exact = 0;  // weighted by a weight field: the exact sum, in the table's units
  // A missing value of its variable, shown as a code by --include-missing (never a group).
  bool missing = false;
  // One-way tables: the code's shares, in percent (NaN for none). `percent` is of the table's
  // cases that no condition filtered (counted, missing or of invalid weight), in cases even in
  // a weighted table, since a missing case carries no weight; `valid_percent` and
  // `cumulative_percent` are of the counted cases, weighted in a weighted table, and none for a
  // missing code.
  double percent = std::numeric_limits<double>::quiet_NaN();
  double valid_percent = std::numeric_limits<double>::quiet_NaN();
  double cumulative_percent = std::numeric_limits<double>::quiet_NaN();
};

// One cell of a two-way table that holds cases. Weighted by a weight field, its exact sum is
// beside it, in its table's `exact_sums` (see exact_of): a wide table's cells stay small.
struct CellCount {
  int64_t row = 0;
  int64_t column = 0;
  int64_t cases = 0;
  double weighted = 0;
};

// The association statistics of a two-way table, over its rows and columns with a non-zero
// total, from the weighted counts in a weighted run (the case counts otherwise); weighted by a
// weight field, from the weighted counts scaled to the cases counted.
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
  // Weighted by a weight field: the cases counted, to which the weighted counts were scaled
  // before the tests; -1 otherwise.
  int64_t normalised_to = -1;
};

// A table in the classic layout: its classic table value, of one kind or the other.
struct ClassicTable {
  std::optional<OneWayTable> one_way;
  std::optional<TwoWayTable> two_way;
};

// A layer's code of one layer variable.
struct LayerCode {
  int64_t code = 0;
  const std::string* label = nullptr;  // as written, or none
};

// One table of every code, ready to render: no renderer counts.
struct CodeTable {
  TableVariable row;                    // the row, or only, variable
  std::optional<TableVariable> column;  // two-way tables only
  // A layered table: its layer variables, and the two-way table of each combination of their
  // codes that holds cases, in order of their codes, each with its codes in `layer_codes` (one
  // per layer variable) and only its counted cases as its records. The table's own counts and
  // accounting are those over all its layers.
  std::vector<TableVariable> layer_variables;
  std::vector<LayerCode> layer_codes;
  std::vector<CodeTable> layers;
  bool weighted = false;  // by the weights section or by a weight field
  int64_t records = 0;  // records read: counted + missing + filtered + invalid_weight
  // One-way, the codes that --include-missing shows are missing, not counted; two-way, they
  // are counted like any other.
  int64_t counted = 0;
  int64_t missing = 0;
  int64_t filtered = 0;
  int64_t invalid_weight = 0;  // weight field: cases whose weight was blank or not a number
  // A file of several record types: the records of types not described, skipped (-1: none such).
  int64_t other_record_types = -1;
  double weighted_total = 0;  // of the counted cases; the case count in an unweighted run
  WeightSum exact_total = 0;  // weight field: the exact sum
  int weight_places = -1;     // weight field: the places of the exact sums; -1 otherwise
  // One-way: the counted cases' share of those that no condition filtered, in percent.
  double counted_percent = std::numeric_limits<double>::quiet_NaN();
  // One-way: the codes counted, and those that --include-missing shows. Two-way: the rows' totals; `columns` the columns'. Codes in
  // increasing order, those without cases left out.
  std::vector<CodeCount> rows, columns;
  std::vector<CellCount> cells;  // two-way: the cells that hold cases, by row then column
  std::vector<WeightSum> exact_sums;  // weight field: each cell's exact sum; empty otherwise
  std::optional<ClassicTable> classic;  // in a report of the classic layout
  // Sorted by count (ReportChoices::sort_by_count): where each row and column code stands in
  // `rows` and `columns`, as (code, position) by code; the cells are then in the order of their
  // rows, then of their columns. Empty: everything is in code order.
  std::vector<std::pair<int64_t, uint32_t>> row_positions, column_positions;
  // Replicate weights: the errors of the table's estimates; none otherwise.
  std::shared_ptr<const TableErrors> errors;
};

// The exact sum of `cell`, one of table.cells: 0 unless the table is weighted by a weight field.
inline WeightSum exact_of(const CodeTable& table, const CellCount& cell) {
  return table.exact_sums.empty()
             ? WeightSum{0}
             : table.exact_sums[static_cast<size_t>(&cell - table.cells.data())];
}

// The position in `counts` of the code `code`, which it has, where `positions` (by code) say.
inline size_t position_of(const std::vector<CodeCount>& counts,
                          const std::vector<std::pair<int64_t, uint32_t>>& positions,
                          int64_t code) {
  if (positions.empty())
    return static_cast<size_t>(
        std::lower_bound(counts.begin(), counts.end(), code,
                         [](const CodeCount& c, int64_t k) { return c.code < k; }) -
        counts.begin());
  return std::lower_bound(positions.begin(), positions.end(), code,
                          [](const std::pair<int64_t, uint32_t>& p, int64_t k) {
                            return p.first < k;
                          })
      ->second;
}

// The position in `table.rows` (`table.columns`) of the row (column) of `code`, which the table
// has.
inline size_t row_position(const CodeTable& table, int64_t code) {
  return position_of(table.rows, table.row_positions, code);
}
inline size_t column_position(const CodeTable& table, int64_t code) {
  return position_of(table.columns, table.column_positions, code);
}

// A whole run of tables of every code, as the renderers take it.
struct CodeReport {
  std::string parameter_file;  // as given
  std::string parameter_kind;  // "parameter file", or the kind of dictionary it is
  std::vector<std::string> command_line;  // the program's name and its arguments, as given
  std::string data_file;       // as given or as the file line named it; "-" standard input
  bool weighted = false;
  // Weighted by a weight field: its variable, and the decimal places of the exact sums (the
  // most of any weight read); places -1 otherwise.
  std::string weight_field;
  int weight_places = -1;
  int64_t records = 0;  // records read
  std::vector<std::string> conditions;  // in force: the if line's, then those of -i, as written
  std::string if_line;                        // the if line's test ("region <> 5"), or ""
  std::vector<std::string> given_conditions;  // those of -i, as given
  std::vector<std::string> given_missing;     // those of --missing, as given
  std::vector<std::string> given_groups;      // those of --group, as given
  std::vector<CodeTable> tables;
  int threads = 1;  // that a renderer may use
  // Replicate weights: their number and how they give the errors; 0 replicates otherwise.
  ReplicateSpread replicates;
  ReplicateDesign design;
};

// What a report names besides its tables.
struct ReportNames {
  std::string parameter_file;           // as given
  std::string data_file;                // as a report names it
  std::vector<std::string> conditions;  // -i, as given
  std::vector<std::string> missing;     // --missing, as given
  std::string parameter_kind = "parameter file";  // or the kind of dictionary it is
  std::vector<std::string> command_line;  // the program's name and its arguments
  std::vector<std::string> groups;        // --group, as given
};

// How a report is to be made.
struct ReportChoices {
  bool classic_layout = false;  // each table in the classic layout too
  // Every cell of each two-way table's grid of the row and column codes that hold cases, those
  // without cases too (at most kZerosMostCells a table).
  bool zeros = false;
  // The codes of a one-way table, and the rows and columns of a two-way one, by their count
  // (weighted), largest first, ties by code; otherwise by code.
  bool sort_by_count = false;
  int threads = 1;  // that a renderer may use
  ReplicateDesign replicate_design;  // with replicate weights: how they give the errors
};
constexpr int64_t kZerosMostCells = 10000000;

// The report model of a run's counts: the one way of making it, whatever the format. Its
// tables are those of `requests` (weighted by the weights section where `weighted`, or by
// `weight_field`). Labels point into `settings`, which must outlive the report. Throws when
// the sums of a weight field could have wrapped, or a grid of --zeros would be too large.
CodeReport make_report(const ReportNames& names, const TabulationSettings& settings,
                       const std::vector<TableRequest>& requests, bool weighted,
                       const WeightField* weight_field, const RunCounts& counts,
                       const ReportChoices& choices);

// "agegrp", or "agegrp by sex".
std::string table_name(const std::string& row, const std::optional<TableVariable>& column);
// The name of a table: "agegrp", "agegrp by sex", or "agegrp by sex by region" with a layer.
std::string table_name(const CodeTable& table);

// A layer's heading, the codes of its layer variables: "region = 3 North, sex = 1" (a code
// without a label stands alone), each label as shown_label(label) gives it, or as written.
std::string layer_heading(const CodeTable& table, const CodeTable& layer,
                          std::string (*shown_label)(const std::string*) = nullptr);

// The cells of a two-way table's `row`, the next of its rows in order, by the position of their
// columns (none where a cell holds no cases). *at is the first of table.cells not yet taken: 0
// for the first row, and past the row's cells on return.
std::vector<const CellCount*> row_cells(const CodeTable& table, const CodeCount& row,
                                        size_t* at);

// The tables of a run's counts. Labels point into `settings`, which must outlive the tables.
// Throws when the sums of a weight field could have wrapped.
// With replicate sums in the counts and `spread`, each table has its errors.
std::vector<CodeTable> make_code_tables(const std::vector<TableRequest>& requests,
                                        const TabulationSettings& settings,
                                        const RunCounts& counts,
                                        const WeightField* weight_field = nullptr,
                                        const ReplicateSpread* spread = nullptr);

// A count's share of a whole, in percent: the percentages of every report (of the table, of a
// row or a column, and cumulative). A whole of 0 gives no share: NaN.
inline double share(double part, double whole) {
  return whole == 0 ? std::numeric_limits<double>::quiet_NaN() : part / whole * 100.0;
}

// A running total of weighted counts for the cumulative percentages: exact with a weight field
// (places >= 0), in double precision otherwise.
struct Cumulative {
  int places = -1;
  double value = 0;
  WeightUnits exact = 0;
  void add(double weighted, WeightSum exact_sum) {
    if (places < 0) {
      value += weighted;
      return;
    }
    exact += static_cast<WeightUnits>(exact_sum);
    value = decimal_to_double(static_cast<WeightSum>(exact), places);
  }
};

// Works out the shares of a one-way table's codes (CodeCount::percent and the others) and
// table->counted_percent, in the order its codes stand.
void one_way_shares(CodeTable* table);

// The statistics of a two-way table from its cells and totals, as make_code_tables gives them.
TableStatistics two_way_statistics(const CodeTable& table);

}  // namespace keldo

#endif  // KELDO_REPORT_MODEL_H_
