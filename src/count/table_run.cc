// Several tables counted in one pass over the data, under the command line's conditions.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "case_fields.h"
#include "fields.h"
#include "scan.h"
#include "tables.h"

namespace keldo {

namespace {

// A run of several tables keeps each table's counts as rows of kWeightSlots counts: one row per
// cell (a two-way table's row * kTwoWayCodes + column, a one-way table's code), then a row for
// the cases out of range and one for the cases not counted, so that every table adds one to
// one count per record, without a branch.
constexpr int kOutOfRangeCell = kTwoWayCodes * kTwoWayCodes;
constexpr int kNotCountedCell = kOutOfRangeCell + 1;
constexpr int kRunCells = kNotCountedCell + 1;
constexpr int kRunTableCounts = kRunCells * kWeightSlots;
static_assert(kRunTableCounts <= 65536, "a place in a table's counts fits in 16 bits");

// One table of such a run: which of the run's decoded codes are its row and column, and what
// it tests. A one-way table's column is the run's code that is always 0.
struct PlannedTable {
  int row = 0;     // index into the run's decoded codes
  int column = 0;  // the same
  uint16_t rows = 0, columns = 0;  // the codes counted: 0 to rows - 1 and 0 to columns - 1
  int stride = 0;  // cell = row code * stride + column code
  int test = 0;    // 0: no if line; 1: a one-way table's test of it; 2: a two-way table's
  int weighted = 0;
  int first = 0;   // where the table's counts begin in the run's counts
};

// Everything a run of several tables needs per record, worked out once: each variable that a
// table shows is decoded once per record, however many tables show it.
struct RunRules {
  std::vector<ConditionRule> conditions;
  std::vector<CaseField> fields;  // the decoded codes follow these, then the code that is 0
  std::vector<FieldReader> readers;     // the fields' readers, side by side
  std::vector<const CodeSet*> dropped;  // and their dropped codes
  int last_column = 0;         // the last column (from 0) of any field
  bool all_looked_up = false;  // every field has a table
  std::vector<std::vector<int16_t>> field_tables;  // storage of the fields' readers' tables
  std::vector<PlannedTable> tables;
  FieldReader filter, weight;
  std::vector<int16_t> filter_table, weight_table;
  CodeSet passes;  // the codes that satisfy the if line
  bool any_filtered = false, any_weighted = false;
};

// The counts of all the tables of one range.
struct RunTally {
  std::vector<int64_t> counts;
};

void add_tally(RunTally* into, const RunTally& from) {
  if (into->counts.empty()) into->counts.resize(from.counts.size());
  for (size_t i = 0; i < from.counts.size(); ++i) into->counts[i] += from.counts[i];
}

// The codes of up to kBatch records that passed the conditions, a column per decoded code:
// records are counted a batch at a time, table after table, so that each table's counts stay
// close at hand while its column of codes is run through.
constexpr int kBatch = 512;

struct RunBatch {
  explicit RunBatch(size_t code_count) : codes(code_count * kBatch) {}  // zeroed
  std::vector<int16_t> codes;  // code k of record i at k * kBatch + i
  uint8_t passes[3][kBatch] = {};  // the if line's test (1: passed), by PlannedTable::test
  uint8_t slots[2][kBatch] = {};   // by PlannedTable::weighted: 0, then the weighting code's slot
  uint16_t where[kBatch] = {};     // one table's counts that the records add to
  int size = 0;
};

// Where in a table's counts each of `n` records adds one: a loop without branches (which way a
// record goes is as hard to guess as the data) that the compiler makes vector code.
[[gnu::target_clones("avx2", "default")]] void where_of(
    const PlannedTable& table, const int16_t* __restrict rows, const int16_t* __restrict columns,
    const uint8_t* __restrict passes, const uint8_t* __restrict slots, int n,
    uint16_t* __restrict where) {
  // In 16 bits, so that a vector holds as many records as it can: every place in a table's
  // counts fits, and a cell worked out from codes out of range is never used.
  const uint16_t stride = static_cast<uint16_t>(table.stride);
  const int16_t row_limit = static_cast<int16_t>(table.rows);
  const int16_t column_limit = static_cast<int16_t>(table.columns);
  for (int i = 0; i < n; ++i) {
    const int16_t row = rows[i];
    const int16_t column = columns[i];
    const bool counted = (row != -1) & (column != -1) & (passes[i] != 0);
    const bool in_range = (row >= 0) & (row < row_limit) & (column >= 0) & (column < column_limit);
    const uint16_t shown = static_cast<uint16_t>(static_cast<uint16_t>(row) * stride +
                                                 static_cast<uint16_t>(column));
    const uint16_t kept = in_range ? shown : uint16_t{kOutOfRangeCell};
    const uint16_t cell = counted ? kept : uint16_t{kNotCountedCell};
    where[i] = static_cast<uint16_t>(cell * kWeightSlots + slots[i]);
  }
}

// The codes of a record that is shorter than some field, or of fields without a table.
void fill_slowly(const RunRules& r, const char* record, int length, int16_t* code) {
  for (size_t k = 0; k < r.readers.size(); ++k, code += kBatch) {
    const FieldReader& f = r.readers[k];
    if (f.table != nullptr && f.last < length) {
      *code = read_field(f, record, length);
    } else {
      const int16_t read = field_code(record, length, f.first, f.last);
      *code = r.dropped[k]->has(read) ? int16_t{-1} : read;
    }
  }
}

struct RunCounter {
  const RunRules* rules;
  RunTally* tally;
  RunBatch* batch;
  void operator()(const char* record, int length) const {
    const RunRules& r = *rules;
    for (const ConditionRule& condition : r.conditions)
      if (!condition.passes.has(read_field(condition.field, record, length))) return;
    RunBatch& b = *batch;
    const int i = b.size;
    const size_t field_count = r.readers.size();
    int16_t* code = b.codes.data() + i;
    if (length > r.last_column && r.all_looked_up) {
      // The common case: every field lies inside the record and is read from its table.
      const unsigned char* at = reinterpret_cast<const unsigned char*>(record);
      for (size_t k = 0; k < field_count; ++k, code += kBatch) {
        const FieldReader& f = r.readers[k];
        *code = f.table[f.first == f.last ? at[f.first] : (at[f.first] << 8 | at[f.first + 1])];
      }
    } else {
      fill_slowly(r, record, length, code);
    }
    b.passes[0][i] = 1;
    // The if line's test, as one-way and two-way tables make it: a one-way table tests a blank
    // field of another variable as -1, a two-way table drops the case. Where the if variable
    // is the row or column itself, its code is not blank when it counts, so the two agree.
    if (r.any_filtered) {
      const int16_t tested = read_field(r.filter, record, length);
      b.passes[1][i] = r.passes.has(tested);
      b.passes[2][i] = tested != -1 && b.passes[1][i];
    }
    if (r.any_weighted)
      b.slots[1][i] = static_cast<uint8_t>(weight_slot(read_field(r.weight, record, length)));
    if (++b.size == kBatch) count_batch();
  }

  // Counts what is left in the batch.
  void finish() const { count_batch(); }

  // Counts the records of the batch into every table and empties it.
  void count_batch() const {
    RunBatch& b = *batch;
    const int n = b.size;
    int64_t* const counts = tally->counts.data();
    for (const PlannedTable& table : rules->tables) {
      where_of(table, b.codes.data() + static_cast<size_t>(table.row) * kBatch,
               b.codes.data() + static_cast<size_t>(table.column) * kBatch,
               b.passes[table.test], b.slots[table.weighted], n, b.where);
      int64_t* const into = counts + table.first;
      const uint16_t* const where = b.where;
      for (int i = 0; i < n; ++i) ++into[where[i]];
    }
    b.size = 0;
  }
};

}  // namespace

std::vector<CaseTally> count_tables(const std::vector<TableRequest>& requests,
                                    const std::vector<CaseCondition>& conditions,
                                    const TabulationSettings& settings, DataSource* source,
                                    const ScanOptions& options) {
  std::vector<CaseTally> tallies(requests.size());
  if (requests.size() == 1 && conditions.empty()) {
    count_cases(requests[0], settings, source, options, &tallies[0]);
    return tallies;
  }
  RunRules rules;
  // The fields' tables are kept by address: room for them all is made first.
  rules.fields.reserve(2 * requests.size());
  rules.field_tables.reserve(2 * requests.size());
  std::vector<int> indices;
  const CaseFilter& filter = settings.filter;
  for (const TableRequest& request : requests) {
    PlannedTable table;
    table.row =
        field_of(request.row, settings, &indices, &rules.fields, &rules.field_tables);
    if (request.column) {
      table.column =
          field_of(*request.column, settings, &indices, &rules.fields, &rules.field_tables);
      table.rows = table.columns = kTwoWayCodes;
      table.stride = kTwoWayCodes;
    } else {
      table.column = -1;  // the code that is 0, once the fields are known
      table.rows = kOneWayCodes;
      table.columns = 1;
      table.stride = 1;
    }
    table.test = !filter.active ? 0 : request.column ? 2 : 1;
    table.weighted = request.weighted ? 1 : 0;
    table.first = static_cast<int>(rules.tables.size()) * kRunTableCounts;
    rules.tables.push_back(table);
    if (request.weighted && !rules.any_weighted) {
      rules.any_weighted = true;
      rules.weight = make_field_reader(request.weight_first_column, request.weight_last_column,
                                       &rules.weight_table);
    }
    if (filter.active && !rules.any_filtered) {
      rules.any_filtered = true;
      rules.filter = make_field_reader(request.filter_first_column, request.filter_last_column,
                                       &rules.filter_table);
      add_filter_passes(filter, &rules.passes);
    }
  }
  rules.all_looked_up = true;
  for (const CaseField& field : rules.fields) {
    rules.readers.push_back(field.reader);
    rules.dropped.push_back(&field.dropped);
    rules.last_column = std::max(rules.last_column, field.reader.last);
    rules.all_looked_up = rules.all_looked_up && field.reader.table != nullptr;
  }
  const int zero_code = static_cast<int>(rules.fields.size());
  for (PlannedTable& table : rules.tables)
    if (table.column < 0) table.column = zero_code;
  rules.conditions.resize(conditions.size());
  for (size_t i = 0; i < conditions.size(); ++i)
    make_condition_rule(conditions[i], settings, &rules.conditions[i]);
  const size_t count_size = requests.size() * kRunTableCounts;
  RunTally run;
  run.counts.resize(count_size);
  // Each range's counter has a batch of its own.
  std::vector<std::unique_ptr<RunBatch>> batches;
  std::mutex batches_lock;
  scan_source(
      source, options,
      [&](RunTally* part) {
        part->counts.resize(count_size);
        std::lock_guard lock(batches_lock);
        batches.push_back(std::make_unique<RunBatch>(rules.fields.size() + 1));
        return RunCounter{&rules, part, batches.back().get()};
      },
      &run);
  for (size_t i = 0; i < requests.size(); ++i) {
    const int64_t* counts = run.counts.data() + i * kRunTableCounts;
    CaseTally& tally = tallies[i];
    for (int cell = 0; cell < kOutOfRangeCell; ++cell)
      for (int slot = 0; slot < kWeightSlots; ++slot)
        tally.cases[cell][slot] = counts[cell * kWeightSlots + slot];
    for (int slot = 0; slot < kWeightSlots; ++slot)
      tally.out_of_range += counts[kOutOfRangeCell * kWeightSlots + slot];
  }
  return tallies;
}

}  // namespace keldo
