// Counting cases into tables and printing the reports. A tabulator makes one pass over the data
// file, counting cases exactly (64-bit, per cell and per weighting code), closes the file, and
// only then turns the counts into weighted values and prints. Several threads may count parts
// of a regular file, each into its own CaseTally; the tallies are added in file order.
#ifndef KELDO_TABLES_H_
#define KELDO_TABLES_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "input.h"
#include "settings.h"

namespace keldo {

constexpr int kOneWayCodes = 100;               // one-way rows: codes 0..99
constexpr int kTwoWayCodes = 20;                // two-way rows and columns: codes 0..19
constexpr int kWeightSlots = kWeightCodes + 1;  // weighting codes 0..9, then all others

// A variable of a table, as the driver resolved it.
struct TableVariable {
  std::string name;  // lower case, as defined
  int first_column = 0;  // 0-based
  int last_column = 0;   // 0-based, inclusive
  bool has_labels = false;
  int index = 0;  // position in the VariableTable
};

// The table variable of variable `index` of the settings.
TableVariable table_variable(const TabulationSettings& settings, int index);

// What the driver hands to a tabulator.
struct TableRequest {
  DataFile data_file;     // read to its end and closed by the tabulator
  TableVariable row;      // the row, or only, variable
  TableVariable column;   // two-way tables only
  int filter_first_column = 0;  // the case filter's variable, when the filter is active
  int filter_last_column = 0;
  int weight_first_column = 0;  // the weighting variable, in a weighted run
  int weight_last_column = 0;
  bool weighted = false;
};

// The request for a table of variable `row_index` (by `column_index` for a two-way table; -1
// for a one-way table) over `data_file`. The filter's and the weighting variable's columns are
// those of variable 0 when no filter is active or the run is not weighted; otherwise their
// variables must be defined.
TableRequest make_table_request(const TabulationSettings& settings, int row_index,
                                int column_index, bool weighted, DataFile data_file);

// Cases counted by cell and weighting slot. A one-way table uses cells 0..99 (the code); a
// two-way table cells row * 20 + column.
struct CaseTally {
  int64_t cases[kTwoWayCodes * kTwoWayCodes][kWeightSlots] = {};
  int64_t out_of_range = 0;  // cases that passed every test but have no row or cell
  bool row_seen[kTwoWayCodes] = {};     // two-way: a case was entered with this row code
  bool column_seen[kTwoWayCodes] = {};  // two-way: ... with this column code
};

void add_tally(CaseTally* into, const CaseTally& from);

// Counts every record of the request's data file for a one-way (`two_way` false) or two-way
// table. Does not close the file.
void count_cases(const TableRequest& request, const TabulationSettings& settings, bool two_way,
                 const ScanOptions& options, CaseTally* tally);

// The effective weight of each weighting slot: the weight rule for codes 0..9 and 1.0 for the
// rest in a weighted run; 1.0 everywhere otherwise.
void slot_weights(const TabulationSettings& settings, bool weighted, double weights[kWeightSlots]);

// The weighted value of counts by slot: sum of cases x weight, slots in increasing order.
double weighted_count(const int64_t cases[kWeightSlots], const double weights[kWeightSlots]);

// Weighted counts of a two-way table, row code first.
struct CellTable {
  double cells[kTwoWayCodes][kTwoWayCodes] = {};
};

// Codes met: entry i is -1 when no case with code i was entered, else i.
struct SeenCodes {
  int16_t codes[kTwoWayCodes];
};

// One-way table: counts the request's data file, closes it, prints the report on `out` and any
// note on `err`.
void tabulate_one_way(TableRequest request, const TabulationSettings& settings, FILE* out,
                      FILE* err, const ScanOptions& options = {});

// Two-way table: the same, printing the title and then print_two_way.
void tabulate_two_way(TableRequest request, const TabulationSettings& settings, FILE* out,
                      FILE* err, const ScanOptions& options = {});

// The body of a two-way report: header, two lines per shown row, rules and the footer.
void print_two_way(FILE* out, const SeenCodes& row_seen, const SeenCodes& column_seen,
                   const CellTable& table, bool row_has_labels, int row_index,
                   bool column_has_labels, int column_index, const TabulationSettings& settings);

// Writes "--------" count + 1 times and then "|".
void print_rule(FILE* out, int count);

}  // namespace keldo

#endif  // KELDO_TABLES_H_
