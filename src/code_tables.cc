#include "code_tables.h"

#include <algorithm>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "case_fields.h"
#include "fields.h"

namespace keldo {

CodeRange field_code_range(int first_column, int last_column) {
  if (last_column < first_column) return {0, 0};
  const int width = last_column - first_column + 1;
  if (width >= 5) return {-32768, 32767};
  int power = 1;  // 10^(width - 1)
  for (int i = 1; i < width; ++i) power *= 10;
  // One column holds a digit, a sign (0) or a blank (-1); more hold a sign and width - 1 digits.
  return {width == 1 ? -1 : -(power - 1), power * 10 - 1};
}

namespace {

// The dense counts of the run stay within the budget however many threads scan: each range's
// share is the budget over the number of ranges. So do the hash maps of the cases outside the
// windows: a range's map that would outgrow its share is added into the run's map of that
// table (under a lock) and emptied.
constexpr int64_t kMinDenseCounts = 4096;  // a table's dense counts are never fewer
constexpr int64_t kMinSparseSlots = 2048;

// Counts by key in a hash map with open addressing: the cases outside a table's window.
class CountMap {
 public:
  void add(uint64_t key, int64_t count) {
    if (2 * (used_ + 1) > keys_.size()) grow();
    const size_t i = find(key);
    if (keys_[i] == 0) {
      keys_[i] = key + 1;
      ++used_;
    }
    values_[i] += count;
  }
  size_t size() const { return used_; }
  void clear() {
    std::fill(keys_.begin(), keys_.end(), 0);
    std::fill(values_.begin(), values_.end(), 0);
    used_ = 0;
  }
  template <class Visit>
  void for_each(Visit visit) const {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] != 0) visit(keys_[i] - 1, values_[i]);
  }

 private:
  size_t find(uint64_t key) const {
    const size_t mask = keys_.size() - 1;
    size_t i = static_cast<size_t>((key + 1) * 0x9E3779B97F4A7C15ULL >> 20) & mask;
    while (keys_[i] != 0 && keys_[i] != key + 1) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<uint64_t> keys(std::max<size_t>(64, 2 * keys_.size()));
    std::vector<int64_t> values(keys.size());
    keys.swap(keys_);
    values.swap(values_);
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] != 0) {
        const size_t at = find(keys[i] - 1);
        keys_[at] = keys[i];
        values_[at] = values[i];
      }
  }
  std::vector<uint64_t> keys_;  // key + 1; 0: an empty slot
  std::vector<int64_t> values_;
  size_t used_ = 0;
};

// A cell and weighting slot as one key: row and column codes as 16-bit patterns, then the slot.
uint64_t cell_key(int row, int column, int slot) {
  return uint64_t{static_cast<uint16_t>(row)} << 24 |
         uint64_t{static_cast<uint16_t>(column)} << 8 | static_cast<uint64_t>(slot);
}

// One table of the run: its fields among the run's decoded codes, its tests and its window of
// dense counts.
struct PlannedTable {
  int row = 0;      // index into the run's decoded codes
  int column = -1;  // the same; -1 for a one-way table, whose column code is 0
  int test = 0;     // 0: no if line; 1: a one-way table's test of it; 2: a two-way table's
  bool weighted = false;
  int slots = 1;    // weighting slots counted: kWeightSlots when weighted
  CodeRange rows, columns;  // the window: codes counted densely
  uint32_t row_count = 0, column_count = 0;  // their sizes
  int column_code = 0;  // the column's decoded code; a one-way table's is the code that is 0
  int64_t first = 0;        // where the table's dense counts begin in a range's counts
  int64_t size() const {
    return static_cast<int64_t>(rows.size()) * columns.size() * slots;
  }
};

// The run's maps of the cases outside the windows, into which the ranges' maps are emptied.
struct SharedSparse {
  std::mutex lock;
  std::vector<CountMap> maps;  // by table
  int flushed_ranges = 0;      // ranges (not the run's own tally) that emptied a map here
};

struct CodeRules {
  std::vector<ConditionRule> conditions;
  std::vector<CaseField> fields;
  std::vector<std::vector<int16_t>> field_tables;  // storage of the fields' readers' tables
  std::vector<PlannedTable> tables;
  FieldReader filter, weight;
  std::vector<int16_t> filter_table, weight_table;
  CodeSet passes;  // the codes that satisfy the if line
  bool filtered = false, weighted = false;
  int64_t dense_size = 0;
  size_t sparse_limit = 0;  // a range's map of one table holds fewer entries than this
  std::vector<FieldReader> readers;  // the fields' readers, side by side
  int last_column = 0;               // the last column (from 0) of any field
  bool all_looked_up = true;         // every field has a table
  SharedSparse* shared = nullptr;
};

// The counts of all the tables of one range.
struct CodeTally {
  std::vector<int64_t> dense;
  std::vector<CountMap> sparse;  // by table
  std::vector<int64_t> missing, filtered;
  bool flushed = false;     // a map of this range was emptied into the shared maps
  int flushed_added = 0;    // of the tallies added into this one, those flushed
};

void add_tally(CodeTally* into, const CodeTally& from) {
  if (into->dense.empty()) into->dense.resize(from.dense.size());
  if (into->sparse.empty()) into->sparse.resize(from.sparse.size());
  if (into->missing.empty()) into->missing.resize(from.missing.size());
  if (into->filtered.empty()) into->filtered.resize(from.filtered.size());
  if (from.flushed) ++into->flushed_added;
  for (size_t i = 0; i < from.dense.size(); ++i) into->dense[i] += from.dense[i];
  for (size_t t = 0; t < from.sparse.size(); ++t) {
    CountMap& map = into->sparse[t];
    from.sparse[t].for_each([&](uint64_t key, int64_t count) { map.add(key, count); });
    into->missing[t] += from.missing[t];
    into->filtered[t] += from.filtered[t];
  }
}

void size_tally(const CodeRules& rules, CodeTally* tally) {
  tally->dense.resize(static_cast<size_t>(rules.dense_size));
  tally->sparse.resize(rules.tables.size());
  tally->missing.resize(rules.tables.size());
  tally->filtered.resize(rules.tables.size());
}

struct CodeCounter {
  const CodeRules* rules;
  CodeTally* tally;
  bool is_total;               // the run's own tally (a stream): its cases all count
  std::vector<int16_t> codes;  // this record's, by field

  // Empties table t's map into the run's.
  void flush(size_t t) {
    SharedSparse& shared = *rules->shared;
    std::lock_guard hold(shared.lock);
    CountMap& into = shared.maps[t];
    tally->sparse[t].for_each([&](uint64_t key, int64_t count) { into.add(key, count); });
    tally->sparse[t].clear();
    if (!is_total && !tally->flushed) {
      tally->flushed = true;
      ++shared.flushed_ranges;
    }
  }

  [[gnu::always_inline]] void operator()(const char* record, int length) {
    const CodeRules& r = *rules;
    int16_t* const code = codes.data();
    const size_t field_count = r.readers.size();
    if (length > r.last_column && r.all_looked_up) [[likely]] {
      // The common case: every field lies inside the record and is read from its table.
      const unsigned char* at = reinterpret_cast<const unsigned char*>(record);
      for (size_t k = 0; k < field_count; ++k) {
        const FieldReader& f = r.readers[k];
        code[k] = f.table[f.first == f.last ? at[f.first] : (at[f.first] << 8 | at[f.first + 1])];
      }
    } else {
      for (size_t k = 0; k < field_count; ++k) code[k] = read_case_code(r.fields[k], record, length);
    }
    bool passes[3] = {true, true, true};
    for (const ConditionRule& condition : r.conditions)
      if (!condition.passes.has(read_field(condition.field, record, length))) {
        passes[0] = false;
        break;
      }
    // The if line's test as the classic tables make it: a one-way table tests a blank field of
    // another variable as -1, a two-way table leaves the case out.
    if (r.filtered) {
      const int16_t tested = read_field(r.filter, record, length);
      passes[1] = passes[0] && r.passes.has(tested);
      passes[2] = passes[1] && tested != -1;
    } else {
      passes[1] = passes[2] = passes[0];
    }
    const int slot = r.weighted ? weight_slot(read_field(r.weight, record, length)) : 0;
    int64_t* const dense = tally->dense.data();
    const PlannedTable* const tables = r.tables.data();
    const size_t table_count = r.tables.size();
    for (size_t t = 0; t < table_count; ++t) {
      const PlannedTable& table = tables[t];
      const int row = code[table.row];
      const int column = code[table.column_code];
      if ((row == -1) | (column == -1)) [[unlikely]] {
        ++tally->missing[t];
        continue;
      }
      if (!passes[table.test]) {
        ++tally->filtered[t];
        continue;
      }
      const int s = table.weighted ? slot : 0;
      const uint32_t row_at = static_cast<uint32_t>(row - table.rows.low);
      const uint32_t column_at = static_cast<uint32_t>(column - table.columns.low);
      if ((row_at < table.row_count) & (column_at < table.column_count)) [[likely]] {
        const int64_t cell = static_cast<int64_t>(row_at) * table.column_count + column_at;
        ++dense[table.first + cell * table.slots + s];
      } else {
        tally->sparse[t].add(cell_key(row, column, s), 1);
        if (tally->sparse[t].size() >= r.sparse_limit) [[unlikely]] flush(t);
      }
    }
  }
};

// At most `count` codes of `range`, from a little below 0 upwards: where codes mostly are.
CodeRange window_of(CodeRange range, int64_t count) {
  if (range.size() <= count) return range;
  const int low = std::max<int>(range.low, static_cast<int>(-(count / 8)));
  return {low, static_cast<int>(std::min<int64_t>(range.high, low + count - 1))};
}

// The windows of a table whose dense counts may hold `counts` numbers.
void place_windows(PlannedTable* table, CodeRange rows, CodeRange columns, int64_t counts) {
  const int64_t cells = std::max<int64_t>(1, counts / table->slots);
  if (table->column < 0) {
    table->rows = window_of(rows, cells);
    table->columns = {0, 0};
    return;
  }
  const int64_t side = std::max<int64_t>(1, static_cast<int64_t>(std::sqrt(double(cells))));
  if (static_cast<int64_t>(rows.size()) * columns.size() <= cells) {
    table->rows = rows;
    table->columns = columns;
  } else if (columns.size() <= side) {
    table->columns = columns;
    table->rows = window_of(rows, cells / columns.size());
  } else if (rows.size() <= side) {
    table->rows = rows;
    table->columns = window_of(columns, cells / rows.size());
  } else {
    table->rows = window_of(rows, side);
    table->columns = window_of(columns, side);
  }
}

// A variable's written labels by code, for lookups by binary search.
std::vector<std::pair<int, const std::string*>> labels_of(const TabulationSettings& settings,
                                                          int variable) {
  std::vector<std::pair<int, const std::string*>> labels;
  const LabelTable& table = settings.labels;
  for (int e = table.by_variable[variable].first_written; e >= 0; e = table.written[e].next)
    labels.emplace_back(table.written[e].code, &table.written[e].text);
  std::sort(labels.begin(), labels.end());
  return labels;
}

const std::string* label_in(const std::vector<std::pair<int, const std::string*>>& labels,
                            int code) {
  const auto at = std::lower_bound(labels.begin(), labels.end(), code,
                                   [](const auto& entry, int c) { return entry.first < c; });
  return at != labels.end() && at->first == code ? at->second : nullptr;
}

// Counts by slot for a cell, a row, a column or the whole table.
struct SlotCounts {
  int64_t cases[kWeightSlots] = {};
  void add(const SlotCounts& other) {
    for (int s = 0; s < kWeightSlots; ++s) cases[s] += other.cases[s];
  }
  int64_t total() const {
    int64_t sum = 0;
    for (const int64_t c : cases) sum += c;
    return sum;
  }
};

struct KeyedCount {
  int row, column, slot;
  int64_t count;
};

// The rows' (or the columns') totals of `cells`, in increasing code order.
std::vector<CodeCount> margin(const std::vector<std::pair<std::pair<int, int>, SlotCounts>>& cells,
                              bool by_row, const double weights[kWeightSlots],
                              const std::vector<std::pair<int, const std::string*>>& labels) {
  std::map<int, SlotCounts> sums;  // as many as the distinct codes, not the cells
  for (const auto& [cell, counts] : cells) sums[by_row ? cell.first : cell.second].add(counts);
  std::vector<CodeCount> out;
  out.reserve(sums.size());
  for (const auto& [code, counts] : sums)
    out.push_back({code, counts.total(), weighted_count(counts.cases, weights),
                   label_in(labels, code)});
  return out;
}

CodeTable make_table(const TableRequest& request, const PlannedTable& plan, int t,
                     const CodeTally& tally, const CountMap& shared,
                     const TabulationSettings& settings) {
  CodeTable table;
  table.row = request.row;
  table.column = request.column;
  table.weighted = request.weighted;
  table.missing = tally.missing[t];
  table.filtered = tally.filtered[t];
  std::vector<KeyedCount> counts;
  const int columns = plan.columns.size();
  for (int64_t i = 0; i < plan.size(); ++i) {
    const int64_t count = tally.dense[static_cast<size_t>(plan.first + i)];
    if (count == 0) continue;
    const int64_t cell = i / plan.slots;
    counts.push_back({static_cast<int>(cell / columns) + plan.rows.low,
                      static_cast<int>(cell % columns) + plan.columns.low,
                      static_cast<int>(i % plan.slots), count});
  }
  const auto add_key = [&](uint64_t key, int64_t count) {
    counts.push_back({static_cast<int16_t>(static_cast<uint16_t>(key >> 24)),
                      static_cast<int16_t>(static_cast<uint16_t>(key >> 8)),
                      static_cast<int>(key & 0xFF), count});
  };
  tally.sparse[t].for_each(add_key);
  shared.for_each(add_key);
  std::sort(counts.begin(), counts.end(), [](const KeyedCount& a, const KeyedCount& b) {
    return std::tie(a.row, a.column, a.slot) < std::tie(b.row, b.column, b.slot);
  });
  std::vector<std::pair<std::pair<int, int>, SlotCounts>> cells;
  for (const KeyedCount& c : counts) {
    if (cells.empty() || cells.back().first != std::make_pair(c.row, c.column))
      cells.push_back({{c.row, c.column}, SlotCounts()});
    cells.back().second.cases[c.slot] += c.count;
  }
  double weights[kWeightSlots];
  slot_weights(settings, request.weighted, weights);
  SlotCounts all;
  for (const auto& cell : cells) all.add(cell.second);
  table.counted = all.total();
  table.records = table.counted + table.missing + table.filtered;
  table.weighted_total = weighted_count(all.cases, weights);
  table.rows = margin(cells, true, weights, labels_of(settings, request.row.index));
  if (!request.column) return table;
  table.columns = margin(cells, false, weights, labels_of(settings, request.column->index));
  for (const auto& [cell, slot_counts] : cells)
    table.cells.push_back(
        {cell.first, cell.second, slot_counts.total(), weighted_count(slot_counts.cases, weights)});
  table.statistics = two_way_statistics(table);
  return table;
}

double chi_square_p(double value, int64_t df) {
  return boost::math::gamma_q(static_cast<double>(df) / 2.0, std::max(0.0, value) / 2.0);
}

}  // namespace

std::vector<CodeTable> count_code_tables(const std::vector<TableRequest>& requests,
                                         const std::vector<CaseCondition>& conditions,
                                         const TabulationSettings& settings, DataSource* source,
                                         const ScanOptions& options,
                                         const CodeCountBudget& budget) {
  CodeRules rules;
  rules.fields.reserve(2 * requests.size());  // the fields' tables are kept by address
  rules.field_tables.reserve(2 * requests.size());
  std::vector<int> indices;
  const CaseFilter& filter = settings.filter;
  for (const TableRequest& request : requests) {
    PlannedTable table;
    table.row =
        field_of(request.row, settings, &indices, &rules.fields, &rules.field_tables);
    if (request.column)
      table.column =
          field_of(*request.column, settings, &indices, &rules.fields, &rules.field_tables);
    table.test = !filter.active ? 0 : request.column ? 2 : 1;
    table.weighted = request.weighted;
    table.slots = request.weighted ? kWeightSlots : 1;
    rules.tables.push_back(table);
    if (request.weighted && !rules.weighted) {
      rules.weighted = true;
      rules.weight = make_field_reader(request.weight_first_column, request.weight_last_column,
                                       &rules.weight_table);
    }
    if (filter.active && !rules.filtered) {
      rules.filtered = true;
      rules.filter = make_field_reader(request.filter_first_column, request.filter_last_column,
                                       &rules.filter_table);
      add_filter_passes(filter, &rules.passes);
    }
  }
  rules.conditions.resize(conditions.size());
  for (size_t i = 0; i < conditions.size(); ++i)
    make_condition_rule(conditions[i], settings, &rules.conditions[i]);

  detect_compression(source);
  std::vector<ScanRange> plan = plan_scan(*source, options);
  const int64_t ranges = std::max<int64_t>(1, static_cast<int64_t>(plan.size()));
  int64_t sparse_slots = kMinSparseSlots;
  while (sparse_slots * 2 * 16 <= budget.sparse_bytes / ranges / static_cast<int64_t>(requests.size()))
    sparse_slots *= 2;
  rules.sparse_limit = static_cast<size_t>(sparse_slots / 2 - 1);
  const int64_t share = std::max<int64_t>(
      kMinDenseCounts,
      budget.dense_bytes / ranges / static_cast<int64_t>(sizeof(int64_t)) /
          static_cast<int64_t>(requests.size()));
  for (size_t t = 0; t < requests.size(); ++t) {
    PlannedTable& table = rules.tables[t];
    const TableRequest& request = requests[t];
    const CodeRange rows = field_code_range(request.row.first_column, request.row.last_column);
    const CodeRange columns =
        request.column
            ? field_code_range(request.column->first_column, request.column->last_column)
            : CodeRange{0, 0};
    place_windows(&table, rows, columns, share);
    table.row_count = static_cast<uint32_t>(table.rows.size());
    table.column_count = static_cast<uint32_t>(table.columns.size());
    table.column_code = table.column < 0 ? static_cast<int>(rules.fields.size()) : table.column;
    table.first = rules.dense_size;
    rules.dense_size += table.size();
  }

  for (const CaseField& field : rules.fields) {
    rules.readers.push_back(field.reader);
    rules.last_column = std::max(rules.last_column, field.reader.last);
    rules.all_looked_up = rules.all_looked_up && field.reader.table != nullptr;
  }
  CodeTally total;
  SharedSparse shared;
  rules.shared = &shared;
  for (;;) {
    total = CodeTally();
    size_tally(rules, &total);
    shared.maps.assign(requests.size(), CountMap());
    shared.flushed_ranges = 0;
    scan_plan(
        source, plan, options,
        [&](CodeTally* part) {
          if (part != &total) size_tally(rules, part);
          return CodeCounter{&rules, part, part == &total,
                             std::vector<int16_t>(rules.fields.size() + 1)};
        },
        &total);
    // A range after the one in which the data ended (at a Ctrl-Z) is not counted, but what it
    // emptied into the shared maps cannot be told apart: then the file is counted again as
    // one range, which ends where the data does.
    if (shared.flushed_ranges == total.flushed_added) break;
    ScanOptions serial = options;
    serial.threads = 1;
    plan = plan_scan(*source, serial);
  }
  std::vector<CodeTable> tables;
  for (size_t t = 0; t < requests.size(); ++t)
    tables.push_back(make_table(requests[t], rules.tables[t], static_cast<int>(t), total,
                                shared.maps[t], settings));
  return tables;
}

TableStatistics two_way_statistics(const CodeTable& table) {
  TableStatistics s;
  s.from_weighted = table.weighted;
  const auto value = [&](double weighted, int64_t cases) {
    return table.weighted ? weighted : static_cast<double>(cases);
  };
  if (table.cells.empty()) return s;
  std::vector<double> row_totals, column_totals;
  for (const CodeCount& r : table.rows) row_totals.push_back(value(r.weighted, r.cases));
  for (const CodeCount& c : table.columns) column_totals.push_back(value(c.weighted, c.cases));
  const double n = value(table.weighted_total, table.counted);
  const size_t rows = row_totals.size(), columns = column_totals.size();
  // The expected count of a cell is its row total times its column total over the whole: the
  // smallest is that of the smallest totals, and in each row the cells below 5 are those of the
  // smallest column totals.
  s.has_expected = true;
  std::vector<double> sorted_columns = column_totals;
  std::sort(sorted_columns.begin(), sorted_columns.end());
  const double min_row = *std::min_element(row_totals.begin(), row_totals.end());
  s.min_expected = min_row * sorted_columns.front() / n;
  for (const double r : row_totals) {
    const auto below = std::partition_point(sorted_columns.begin(), sorted_columns.end(),
                                            [&](double c) { return r * c / n < 5.0; });
    s.expected_below_5 += below - sorted_columns.begin();
  }
  if (rows < 2 || columns < 2) return s;
  s.has_df = true;
  s.df = static_cast<int64_t>(rows - 1) * static_cast<int64_t>(columns - 1);
  // The index of each row's and column's code among the totals.
  std::vector<int> row_codes, column_codes;
  for (const CodeCount& r : table.rows) row_codes.push_back(r.code);
  for (const CodeCount& c : table.columns) column_codes.push_back(c.code);
  const auto index_of = [](const std::vector<int>& codes, int code) {
    return static_cast<size_t>(std::lower_bound(codes.begin(), codes.end(), code) - codes.begin());
  };
  double pearson = 0, likelihood = 0, expected_of_filled = 0;
  for (const CellCount& cell : table.cells) {
    const double observed = value(cell.weighted, cell.cases);
    const double expected = row_totals[index_of(row_codes, cell.row)] *
                            column_totals[index_of(column_codes, cell.column)] / n;
    pearson += (observed - expected) * (observed - expected) / expected;
    likelihood += observed * std::log(observed / expected);
    expected_of_filled += expected;
  }
  // An empty cell adds its expected count: all of them together, the whole less the cells
  // that hold cases, unless there are few enough to add one by one.
  if (static_cast<double>(rows) * static_cast<double>(columns) <= 4e6) {
    size_t at = 0;
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < columns; ++j) {
        if (at < table.cells.size() && table.cells[at].row == row_codes[i] &&
            table.cells[at].column == column_codes[j]) {
          ++at;
          continue;
        }
        pearson += row_totals[i] * column_totals[j] / n;
      }
  } else {
    pearson += std::max(0.0, n - expected_of_filled);
  }
  s.chi_square = pearson;
  s.likelihood_ratio = std::max(0.0, 2.0 * likelihood);
  s.chi_square_p = chi_square_p(s.chi_square, s.df);
  s.likelihood_ratio_p = chi_square_p(s.likelihood_ratio, s.df);
  const double smaller = static_cast<double>(std::min(rows, columns) - 1);
  s.cramers_v = std::sqrt(s.chi_square / (n * smaller));
  return s;
}

}  // namespace keldo
