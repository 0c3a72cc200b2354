#include "classic_count.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "case_fields.h"
#include "classic_cells.h"
#include "condition.h"
#include "fields.h"
#include "scan.h"

namespace keldo {

namespace {

inline int weight_slot(int16_t code) {
  return code >= 0 && code < kWeightCodes ? code : kWeightCodes;
}

// A step of the conditions' program: its field and the codes for which its test holds (a
// comparison or a list never for a blank field nor a declared missing value of its variable,
// missing() for those alone), and the steps it goes on to.
struct ConditionRule {
  FieldReader field;
  CodeSet passes;
  bool next_if = true;  // the answer that goes on to the next step, as ConditionJump's
  int other = kConditionFails;
  std::vector<int16_t> table;  // storage of the field reader's table
};

void make_case_field(const TableVariable& variable, const TabulationSettings& settings,
                     std::vector<int16_t>* storage, CaseField* field) {
  field->dropped.add(-1);
  for_each_missing_code(settings, variable.index, /*lines=*/false, [&](int64_t code) {
    field->dropped.add(static_cast<int16_t>(code));
  });
  field->reader = make_field_reader(variable.first_column, variable.last_column, storage);
  for (int16_t& code : *storage)
    if (field->dropped.has(code)) code = -1;
}

void make_condition_rule(const Condition& condition, const ConditionJump& jump,
                         const TabulationSettings& settings, ConditionRule* rule) {
  const ConditionNode& node = condition.nodes[static_cast<size_t>(jump.test)];
  rule->next_if = jump.next_if;
  rule->other = jump.other;
  const VariableDef& def = settings.variables[node.variable];
  rule->field = make_field_reader(def.first_column, def.last_column, &rule->table);
  // The variable's missing values first: a dictionary may declare thousands.
  CodeSet missing;
  missing.add(-1);
  for_each_missing_code(settings, node.variable, /*lines=*/false,
                        [&](int64_t code) { missing.add(static_cast<int16_t>(code)); });
  if (node.kind == ConditionKind::kMissing) {
    rule->passes = missing;
    return;
  }
  CodeSet listed;
  for (int k = 0; k < node.span_count; ++k) {
    const CodeSpan& span = condition.spans[static_cast<size_t>(node.first_span + k)];
    for (int code = span.narrow_low; code <= span.narrow_high; ++code)
      listed.add(static_cast<int16_t>(code));
  }
  CaseFilter comparison;
  comparison.op = node.op;
  comparison.value = node.value;
  for (int code = -32768; code <= 32767; ++code) {
    const int16_t c = static_cast<int16_t>(code);
    const bool holds =
        node.kind == ConditionKind::kIn ? listed.has(c) : filter_passes(comparison, c);
    if (holds && !missing.has(c)) rule->passes.add(c);
  }
}

void add_filter_passes(const CaseFilter& filter, CodeSet* passes) {
  for (int code = -32768; code <= 32767; ++code)
    if (filter_passes(filter, static_cast<int16_t>(code))) passes->add(static_cast<int16_t>(code));
}

int field_of(const TableVariable& variable, const TabulationSettings& settings,
             std::vector<int>* indices, std::vector<CaseField>* fields,
             std::vector<std::vector<int16_t>>* field_tables) {
  return field_index(variable, indices, fields, field_tables,
                     [&](const TableVariable& v, std::vector<int16_t>* table, CaseField* field) {
                       make_case_field(v, settings, table, field);
                     });
}

// The counts of one table by classic cell (a one-way table's code, a two-way table's row * 20 +
// column) and weighting slot, and its cases that are not counted in a cell.
struct ClassicCounts {
  int64_t cases[kTwoWayCodes * kTwoWayCodes][kWeightSlots] = {};
  int64_t outside = 0;   // counted, but with a code outside the classic ones
  int64_t missing = 0;   // a table variable was blank or a declared missing value
  int64_t filtered = 0;  // the if line's test did not hold
};

void add_tally(ClassicCounts* into, const ClassicCounts& from) {
  for (int cell = 0; cell < kTwoWayCodes * kTwoWayCodes; ++cell)
    for (int slot = 0; slot < kWeightSlots; ++slot)
      into->cases[cell][slot] += from.cases[cell][slot];
  into->outside += from.outside;
  into->missing += from.missing;
  into->filtered += from.filtered;
}

enum class FilterOn { kNone, kRow, kColumn, kOther };

// Everything the count of one record needs, worked out once before the pass.
struct CaseRules {
  CaseField row, column;
  FieldReader weight, filter;
  CodeSet passes;  // the codes that satisfy the case filter
  bool weighted;
  FilterOn filter_on;
  std::vector<int16_t> tables[4];  // storage of the field readers' tables
};

void make_rules(const TableRequest& request, const TabulationSettings& settings,
                CaseRules* rules) {
  make_case_field(request.row, settings, &rules->tables[0], &rules->row);
  if (request.column) make_case_field(*request.column, settings, &rules->tables[1], &rules->column);
  rules->weighted = request.weighted;
  if (request.weighted)
    rules->weight = make_field_reader(request.weight_first_column, request.weight_last_column,
                                      &rules->tables[2]);
  const CaseFilter& filter = settings.filter;
  rules->filter_on = !filter.active                                ? FilterOn::kNone
                     : filter.variable == request.row.index        ? FilterOn::kRow
                     : request.column && filter.variable == request.column->index
                         ? FilterOn::kColumn
                         : FilterOn::kOther;
  if (!filter.active) return;
  rules->filter = make_field_reader(request.filter_first_column, request.filter_last_column,
                                    &rules->tables[3]);
  for (int code = -32768; code <= 32767; ++code)
    if (filter_passes(filter, static_cast<int16_t>(code)))
      rules->passes.add(static_cast<int16_t>(code));
}

template <bool kWeighted, FilterOn kFilter>
struct OneWayCounter {
  const CaseRules* rules;
  ClassicCounts* tally;
  [[gnu::always_inline]] void operator()(const char* record, int length) const {
    const CaseRules& r = *rules;
    const int16_t code = read_case_code(r.row, record, length);
    if (code == -1) [[unlikely]] {
      ++tally->missing;
      return;
    }
    bool passed = true;
    if constexpr (kFilter == FilterOn::kRow) {
      passed = r.passes.has(code);
    } else if constexpr (kFilter != FilterOn::kNone) {
      // A blank filter field is tested as -1; missing values do not apply to it.
      passed = r.passes.has(read_field(r.filter, record, length));
    }
    if (!passed) {
      ++tally->filtered;
      return;
    }
    if (code < 0 || code >= kOneWayCodes) [[unlikely]] {
      ++tally->outside;
      return;
    }
    int slot = 0;
    if constexpr (kWeighted) slot = weight_slot(read_field(r.weight, record, length));
    ++tally->cases[code][slot];
  }
};

template <bool kWeighted, FilterOn kFilter>
struct TwoWayCounter {
  const CaseRules* rules;
  ClassicCounts* tally;
  [[gnu::always_inline]] void operator()(const char* record, int length) const {
    const CaseRules& r = *rules;
    const int16_t row = read_case_code(r.row, record, length);
    const int16_t column = read_case_code(r.column, record, length);
    if (row == -1 || column == -1) [[unlikely]] {
      ++tally->missing;
      return;
    }
    bool passed = true;
    if constexpr (kFilter == FilterOn::kRow) {
      passed = r.passes.has(row);
    } else if constexpr (kFilter == FilterOn::kColumn) {
      passed = r.passes.has(column);
    } else if constexpr (kFilter == FilterOn::kOther) {
      // A blank field of a third filter variable drops the case.
      const int16_t tested = read_field(r.filter, record, length);
      passed = tested != -1 && r.passes.has(tested);
    }
    if (!passed) {
      ++tally->filtered;
      return;
    }
    if (row < 0 || row >= kTwoWayCodes || column < 0 || column >= kTwoWayCodes) [[unlikely]] {
      ++tally->outside;
      return;
    }
    int slot = 0;
    if constexpr (kWeighted) slot = weight_slot(read_field(r.weight, record, length));
    ++tally->cases[row * kTwoWayCodes + column][slot];
  }
};

template <class Counter>
bool count_with(DataSource* source, const CaseRules& rules, const ScanOptions& options,
                ClassicCounts* tally) {
  return scan_source(source, options, [&](ClassicCounts* part) { return Counter{&rules, part}; },
                     tally);
}

template <template <bool, FilterOn> class Counter, bool kWeighted>
bool count_filtered(DataSource* source, const CaseRules& rules, const ScanOptions& options,
                    ClassicCounts* tally) {
  switch (rules.filter_on) {
    case FilterOn::kNone:
      return count_with<Counter<kWeighted, FilterOn::kNone>>(source, rules, options, tally);
    case FilterOn::kRow:
      return count_with<Counter<kWeighted, FilterOn::kRow>>(source, rules, options, tally);
    case FilterOn::kColumn:
      return count_with<Counter<kWeighted, FilterOn::kColumn>>(source, rules, options, tally);
    case FilterOn::kOther:
      return count_with<Counter<kWeighted, FilterOn::kOther>>(source, rules, options, tally);
  }
  return false;
}

template <template <bool, FilterOn> class Counter>
bool count_all(DataSource* source, const CaseRules& rules, const ScanOptions& options,
               ClassicCounts* tally) {
  if (rules.weighted) return count_filtered<Counter, true>(source, rules, options, tally);
  return count_filtered<Counter, false>(source, rules, options, tally);
}

// A run of several tables keeps each table's counts as rows of kWeightSlots counts: one row per
// cell (a two-way table's row * kTwoWayCodes + column, a one-way table's code), then a row for
// the cases out of range and one for the cases not counted, so that every table adds one to
// one count per record, without a branch. The rows after the cells hold the cases out of range,
// the missing ones and those filtered out.
constexpr int kOutOfRangeCell = kTwoWayCodes * kTwoWayCodes;
constexpr int kMissingCell = kOutOfRangeCell + 1;
constexpr int kFilteredCell = kMissingCell + 1;
constexpr int kRunCells = kFilteredCell + 1;
constexpr int kRunTableCounts = kRunCells * kWeightSlots;
static_assert(kRunTableCounts <= 65536, "a place in a table's counts fits in 16 bits");

// One table of such a run: which of the run's decoded codes are its row and column, and what
// it tests. A one-way table's column is the run's code that is always 0.
struct BatchedTable {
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
  std::vector<BatchedTable> tables;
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

// The codes of up to kBatch records, a column per decoded code:
// records are counted a batch at a time, table after table, so that each table's counts stay
// close at hand while its column of codes is run through.
constexpr int kBatch = 512;

struct RunBatch {
  explicit RunBatch(size_t code_count) : codes(code_count * kBatch) {}  // zeroed
  std::vector<int16_t> codes;  // code k of record i at k * kBatch + i
  // The conditions' and the if line's tests (1: passed), by BatchedTable::test.
  uint8_t passes[3][kBatch] = {};
  uint8_t slots[2][kBatch] = {};   // by BatchedTable::weighted: 0, then the weighting code's slot
  uint16_t where[kBatch] = {};     // one table's counts that the records add to
  int size = 0;
};

// Where in a table's counts each of `n` records adds one: a loop without branches (which way a
// record goes is as hard to guess as the data) that the compiler makes vector code.
[[gnu::target_clones("avx2", "default")]] void where_of(
    const BatchedTable& table, const int16_t* __restrict rows, const int16_t* __restrict columns,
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
    const bool missing = (row == -1) | (column == -1);
    const bool in_range = (row >= 0) & (row < row_limit) & (column >= 0) & (column < column_limit);
    const uint16_t shown = static_cast<uint16_t>(static_cast<uint16_t>(row) * stride +
                                                 static_cast<uint16_t>(column));
    const uint16_t kept = in_range ? shown : uint16_t{kOutOfRangeCell};
    const uint16_t passed = passes[i] != 0 ? kept : uint16_t{kFilteredCell};
    const uint16_t cell = missing ? uint16_t{kMissingCell} : passed;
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
    const uint8_t held = follow_condition(r.conditions, [&](const ConditionRule& step) {
      return step.passes.has(read_field(step.field, record, length));
    });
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
    b.passes[0][i] = held;
    // The if line's test, as one-way and two-way tables make it: a one-way table tests a blank
    // field of another variable as -1, a two-way table drops the case. Where the if variable
    // is the row or column itself, its code is not blank when it counts, so the two agree.
    if (r.any_filtered) {
      const int16_t tested = read_field(r.filter, record, length);
      b.passes[1][i] = held & r.passes.has(tested);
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
    for (const BatchedTable& table : rules->tables) {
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

// Several tables, or -i conditions, in one pass.
bool count_batched(const std::vector<TableRequest>& requests,
                   const Condition& condition, const TabulationSettings& settings,
                   DataSource* source,
                   const ScanOptions& options, std::vector<ClassicCounts>* tallies) {
  RunRules rules;
  // The fields' tables are kept by address: room for them all is made first.
  rules.fields.reserve(2 * requests.size());
  rules.field_tables.reserve(2 * requests.size());
  std::vector<int> indices;
  const CaseFilter& filter = settings.filter;
  for (const TableRequest& request : requests) {
    BatchedTable table;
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
  for (BatchedTable& table : rules.tables)
    if (table.column < 0) table.column = zero_code;
  const std::vector<ConditionJump> jumps = condition_jumps(condition);
  rules.conditions.resize(jumps.size());
  for (size_t i = 0; i < jumps.size(); ++i)
    make_condition_rule(condition, jumps[i], settings, &rules.conditions[i]);
  const size_t count_size = requests.size() * kRunTableCounts;
  RunTally run;
  run.counts.resize(count_size);
  // Each range's counter has a batch of its own.
  std::vector<std::unique_ptr<RunBatch>> batches;
  std::mutex batches_lock;
  const bool at_ctrl_z = scan_source(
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
    ClassicCounts& tally = (*tallies)[i];
    for (int cell = 0; cell < kOutOfRangeCell; ++cell)
      for (int slot = 0; slot < kWeightSlots; ++slot)
        tally.cases[cell][slot] = counts[cell * kWeightSlots + slot];
    for (int slot = 0; slot < kWeightSlots; ++slot) {
      tally.outside += counts[kOutOfRangeCell * kWeightSlots + slot];
      tally.missing += counts[kMissingCell * kWeightSlots + slot];
      tally.filtered += counts[kFilteredCell * kWeightSlots + slot];
    }
  }
  return at_ctrl_z;
}

// One table's counts are small enough for several ranges a thread, each with a tally of its
// own, which even out the threads' times where some of them are slowed down: eight of the
// places of count_cells (6 KiB each), four of the classic counts (35 KiB each), so that the
// tallies to clear before the scan stay few.
constexpr int kCellRangesPerThread = 8;
constexpr int kRangesPerThread = 4;

// The table counts of a table's classic counts: its cells that hold cases in the order of
// their codes and slots.
TableCounts table_counts_of(const ClassicCounts& tally, bool two_way) {
  TableCounts out;
  out.missing = tally.missing;
  out.filtered = tally.filtered;
  out.outside = tally.outside;
  const int rows = two_way ? kTwoWayCodes : kOneWayCodes;
  const int columns = two_way ? kTwoWayCodes : 1;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column)
      for (int slot = 0; slot < kWeightSlots; ++slot) {
        const int64_t cases = tally.cases[row * columns + column][slot];
        if (cases != 0)
          out.cells.push_back({row, column, static_cast<uint8_t>(slot), 0, cases, WeightSum{0}});
      }
  return out;
}

}  // namespace

bool counts_classic_codes(const CountPlan& plan) {
  return plan.classic_codes_only && !plan.weight_field.has_value() && !plan.include_missing;
}

RunCounts count_classic_codes(const CountPlan& plan, const TabulationSettings& settings,
                              DataSource* source, const ScanOptions& options) {
  std::vector<ClassicCounts> tallies(plan.tables.size());
  RunCounts counts;
  if (plan.tables.size() == 1 && plan.condition.empty()) {
    CaseRules rules;
    make_rules(plan.tables[0], settings, &rules);
    const CaseField* column = plan.tables[0].column ? &rules.column : nullptr;
    ScanOptions scan = options;
    scan.ranges_per_thread = kRangesPerThread;
    if (!rules.weighted && rules.filter_on == FilterOn::kNone && counts_cells(rules.row, column)) {
      scan.ranges_per_thread = kCellRangesPerThread;
      CellCounts cells;
      counts.ended_at_ctrl_z = count_cells(rules.row, column, source, scan, &cells);
      for (size_t cell = 0; cell < cells.cases.size(); ++cell)
        tallies[0].cases[cell][0] = cells.cases[cell];
      tallies[0].outside = cells.outside;
      tallies[0].missing = cells.missing;
    } else {
      counts.ended_at_ctrl_z = column ? count_all<TwoWayCounter>(source, rules, scan, &tallies[0])
                                      : count_all<OneWayCounter>(source, rules, scan, &tallies[0]);
    }
  } else {
    counts.ended_at_ctrl_z =
        count_batched(plan.tables, plan.condition, settings, source, options, &tallies);
  }
  for (size_t t = 0; t < plan.tables.size(); ++t)
    counts.tables.push_back(table_counts_of(tallies[t], plan.tables[t].column.has_value()));
  return counts;
}

}  // namespace keldo
