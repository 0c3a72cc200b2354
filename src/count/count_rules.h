// The rules of a count of every code, worked out once before the pass: each table's fields among
// the run's decoded codes, its tests and its window of dense counts, the conditions and the
// weighting, and the run's maps of the cases outside the windows.
#ifndef KELDO_COUNT_RULES_H_
#define KELDO_COUNT_RULES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "case_fields.h"
#include "condition_eval.h"
#include "count.h"
#include "count_map.h"
#include "fields.h"
#include "replicate_digits.h"
#include "settings.h"
#include "weight_field.h"

namespace keldo {

// One table of the run: its fields among the run's decoded codes, its tests and its window of
// dense counts.
struct PlannedTable {
  int row = 0;      // index into the run's decoded codes
  int column = -1;  // the same; -1 for a one-way table, whose column code is 0
  int test = 0;     // 0: no if line; 1: a one-way table's test of it; 2: a two-way table's
  int weight = 0;   // weight field: the index of the weight it sums in CodeRules::weight_fields
  // A replicate weight's copy of a table: where its table's dense counts begin, which count its
  // cases (the copy's own dense counts stay 0, and only its sums are added); -1 otherwise.
  int64_t counts_first = -1;
  bool weighted = false;
  int slots = 1;    // weighting slots counted: kWeightSlots when weighted
  CodeRange rows, columns;  // the window: codes counted densely
  uint32_t row_count = 0, column_count = 0;  // their sizes
  size_t column_code = 0;  // the column's decoded code; a one-way table's is the code that is 0
  int64_t first = 0;        // where the table's dense counts begin in a range's counts
  // Where the run counts the cases outside the window in shared dense counts: every code of
  // the table's fields (all_rows by all_columns; a one-way table's column code is 0) has its
  // counts there, by rest, from `shared_first` among SharedSparse::counts (-1: those cases go
  // to the maps), column by column: a column's rows side by side, so that the pages of the
  // columns never met are never touched. Whether each column was met is told from
  // `shared_column_first` among SharedSparse::columns_met.
  int64_t shared_first = -1;
  int64_t shared_column_first = 0;
  CodeRange all_rows, all_columns;
  uint32_t all_row_count = 0, all_column_count = 0;  // their sizes
  // A layered table's layer fields among the decoded codes, and the codes each can yield. A
  // cell's layer is the number of its layer codes written in the mixed radix of those ranges
  // (so that layers in increasing number are in increasing order of their codes), and the
  // layer and slot together are its `rest`, layer x slots + slot: the counts of a cell lie
  // side by side by rest.
  std::vector<int> layers;
  std::vector<CodeRange> layer_ranges;
  int64_t layer_count = 1;  // the layers the ranges make
  int64_t per_cell() const { return layer_count * slots; }
  int64_t size() const {
    return static_cast<int64_t>(rows.size()) * columns.size() * per_cell();
  }
};

// The run's maps of the cases outside the windows, into which the ranges' maps are emptied:
// each table's in shards by key, each under a lock of its own, so that ranges empty their maps
// side by side.
constexpr size_t kSharedShards = 16;
struct SharedShard {
  std::mutex lock;
  std::vector<CountMap> maps;  // by table
  int places = 0;              // the sums' unit is 10^-places
};
struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};
struct SharedSparse {
  SharedShard shards[kSharedShards];
  // The shared dense counts of the tables that have them (PlannedTable::shared_first), 32 bits
  // each, to which every range adds at once, atomically; a count that wraps round past 2^32
  // carries into `carries`. Taken zeroed from the system, so that only the pages of codes met
  // are ever touched.
  std::unique_ptr<uint32_t[], FreeMemory> counts;
  std::unique_ptr<uint8_t[], FreeMemory> columns_met;  // 1 where a column holds a case
  std::mutex carry_lock;
  std::vector<std::pair<size_t, int64_t>> carries;  // by count: multiples of 2^32
  // Ranges (not the run's own tally) that emptied a map here or added to a shared count.
  std::atomic<int> flushed_ranges{0};
};

struct CodeRules {
  bool lines = false;  // records are whole lines, codes read by their rule
  std::vector<CodeCondition> conditions;  // the program of the conditions
  std::vector<CodeField> fields;
  std::vector<std::vector<int16_t>> field_tables;  // storage of the fields' readers' tables
  std::vector<PlannedTable> tables;
  size_t planned_tables = 0;  // the run's tables, before the copies of replicate weights
  // Where each copy's dense sums begin, side by side for each table: replicate w's copy of
  // table t at copy_first[t x replicates + w - 1].
  std::vector<int64_t> copy_first;
  CodeField filter, weight;  // neither drops a missing code
  std::vector<int16_t> filter_table, weight_table;
  ComparisonOp filter_op = ComparisonOp::kNone;  // the if line's comparison
  int64_t filter_value = 0;
  bool filtered = false, weighted = false;
  WeightField weight_field;  // when field_weighted
  bool field_weighted = false;
  // The weight field, then each replicate weight: with R replicates, table t of the plan is
  // table t of the rules, and its sums of replicate r are those of table t + r x (its tables).
  std::vector<WeightField> weight_fields;
  DigitPlan digits;  // with replicate weights: how records read them by their digits
  int64_t dense_size = 0;
  int64_t shared_size = 0;     // the shared dense counts of all the tables
  int64_t shared_columns = 0;  // their columns
  size_t sparse_limit = 0;  // a range's map of one table holds fewer entries than this
  std::vector<FieldReader> readers;  // the fields' readers, side by side
  int last_column = 0;               // the last column (from 0) of any field
  bool all_looked_up = true;         // every field has a table
  SharedSparse* shared = nullptr;
};

}  // namespace keldo

#endif  // KELDO_COUNT_RULES_H_
