#include "tables.h"

#include <array>
#include <memory>

#include "fields.h"

namespace keldo {

namespace {

// A set of codes over the whole signed 16-bit range.
struct CodeSet {
  std::array<uint64_t, 1024> bits = {};
  void add(int16_t code) {
    const uint16_t u = static_cast<uint16_t>(code);
    bits[u >> 6] |= uint64_t{1} << (u & 63);
  }
  bool has(int16_t code) const {
    const uint16_t u = static_cast<uint16_t>(code);
    return (bits[u >> 6] >> (u & 63)) & 1;
  }
};

enum class FilterOn { kNone, kRow, kColumn, kOther };

// A tabulated variable's field, read as its code with blank and declared-missing codes already
// turned into -1.
struct CaseField {
  FieldReader reader;  // its table, when it has one, gives the code after that test
  CodeSet dropped;     // -1 and the codes declared missing for the variable
};

[[gnu::always_inline]] inline int16_t read_case_code(const CaseField& field, const char* record,
                                                     int length) {
  const FieldReader& f = field.reader;
  if (f.table != nullptr && f.last < length) return read_field(f, record, length);
  const int16_t code = field_code(record, length, f.first, f.last);
  return field.dropped.has(code) ? int16_t{-1} : code;
}

// Everything the count of one record needs, worked out once before the pass.
struct CaseRules {
  CaseField row, column;
  FieldReader weight, filter;
  CodeSet passes;  // the codes that satisfy the case filter
  bool weighted;
  FilterOn filter_on;
  std::vector<int16_t> tables[4];  // storage of the field readers' tables
};

void make_case_field(const TableVariable& variable, const TabulationSettings& settings,
                     std::vector<int16_t>* storage, CaseField* field) {
  field->dropped.add(-1);
  for (int i = 0; i < settings.missing.count; ++i) {
    const MissingPair& pair = settings.missing.pairs[i];
    if (pair.variable >= 0 && pair.variable == variable.index) field->dropped.add(pair.code);
  }
  field->reader = make_field_reader(variable.first_column, variable.last_column, storage);
  for (int16_t& code : *storage)
    if (field->dropped.has(code)) code = -1;
}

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

inline int weight_slot(int16_t code) {
  return code >= 0 && code < kWeightCodes ? code : kWeightCodes;
}

template <bool kWeighted, FilterOn kFilter>
struct OneWayCounter {
  const CaseRules* rules;
  CaseTally* tally;
  [[gnu::always_inline]] void operator()(const char* record, int length) const {
    const CaseRules& r = *rules;
    const int16_t code = read_case_code(r.row, record, length);
    if (code == -1) return;
    if constexpr (kFilter == FilterOn::kRow) {
      if (!r.passes.has(code)) return;
    } else if constexpr (kFilter != FilterOn::kNone) {
      // A blank filter field is tested as -1; missing values do not apply to it.
      if (!r.passes.has(read_field(r.filter, record, length))) return;
    }
    if (code < 0 || code >= kOneWayCodes) [[unlikely]] {
      ++tally->out_of_range;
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
  CaseTally* tally;
  [[gnu::always_inline]] void operator()(const char* record, int length) const {
    const CaseRules& r = *rules;
    const int16_t row = read_case_code(r.row, record, length);
    const int16_t column = read_case_code(r.column, record, length);
    if (row == -1 || column == -1) return;
    bool passed = true;
    if constexpr (kFilter == FilterOn::kRow) {
      passed = r.passes.has(row);
    } else if constexpr (kFilter == FilterOn::kColumn) {
      passed = r.passes.has(column);
    } else if constexpr (kFilter == FilterOn::kOther) {
      // A blank field of a third filter variable drops the case.
      const int16_t tested = read_field(r.filter, record, length);
      if (tested == -1) return;
      passed = r.passes.has(tested);
    }
    if (!passed) return;
    if (row < 0 || row >= kTwoWayCodes || column < 0 || column >= kTwoWayCodes) [[unlikely]] {
      ++tally->out_of_range;
      return;
    }
    int slot = 0;
    if constexpr (kWeighted) slot = weight_slot(read_field(r.weight, record, length));
    ++tally->cases[row * kTwoWayCodes + column][slot];
  }
};

template <class Counter>
void count_with(DataSource* source, const CaseRules& rules, const ScanOptions& options,
                CaseTally* tally) {
  scan_source(source, options, [&](CaseTally* part) { return Counter{&rules, part}; }, tally);
}

template <template <bool, FilterOn> class Counter, bool kWeighted>
void count_filtered(DataSource* source, const CaseRules& rules, const ScanOptions& options,
                    CaseTally* tally) {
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
}

template <template <bool, FilterOn> class Counter>
void count_all(DataSource* source, const CaseRules& rules, const ScanOptions& options,
               CaseTally* tally) {
  if (rules.weighted)
    count_filtered<Counter, true>(source, rules, options, tally);
  else
    count_filtered<Counter, false>(source, rules, options, tally);
}

// One table of a run that counts several, or counts under conditions: its rules and the
// counter that its kind, weighting and filter call for.
struct TableCount {
  CaseRules rules;
  void (*count)(const CaseRules& rules, CaseTally* tally, const char* record, int length);
};

template <class Counter>
void count_record(const CaseRules& rules, CaseTally* tally, const char* record, int length) {
  Counter{&rules, tally}(record, length);
}

template <template <bool, FilterOn> class Counter, bool kWeighted>
auto filtered_counter(FilterOn on) {
  switch (on) {
    case FilterOn::kRow: return count_record<Counter<kWeighted, FilterOn::kRow>>;
    case FilterOn::kColumn: return count_record<Counter<kWeighted, FilterOn::kColumn>>;
    case FilterOn::kOther: return count_record<Counter<kWeighted, FilterOn::kOther>>;
    case FilterOn::kNone: break;
  }
  return count_record<Counter<kWeighted, FilterOn::kNone>>;
}

template <template <bool, FilterOn> class Counter>
auto weighted_counter(const CaseRules& rules) {
  return rules.weighted ? filtered_counter<Counter, true>(rules.filter_on)
                        : filtered_counter<Counter, false>(rules.filter_on);
}

// A condition's field and the codes for which it holds.
struct ConditionRule {
  FieldReader field;
  CodeSet passes;
  std::vector<int16_t> table;  // storage of the field reader's table
};

// The tallies of all the tables of one range.
struct RunTally {
  std::vector<CaseTally> tables;
};

void add_tally(RunTally* into, const RunTally& from) {
  if (into->tables.empty()) into->tables.resize(from.tables.size());
  for (size_t i = 0; i < from.tables.size(); ++i) add_tally(&into->tables[i], from.tables[i]);
}

struct RunCounter {
  const std::vector<TableCount>* tables;
  const std::vector<ConditionRule>* conditions;
  RunTally* tally;
  void operator()(const char* record, int length) const {
    for (const ConditionRule& condition : *conditions)
      if (!condition.passes.has(read_field(condition.field, record, length))) return;
    CaseTally* counts = tally->tables.data();
    for (const TableCount& table : *tables) (*table.count)(table.rules, counts++, record, length);
  }
};

// The one counting path of both tables: count, then close the source before anything is shown.
std::unique_ptr<CaseTally> count_table(const TableRequest& request,
                                       const TabulationSettings& settings, DataSource source,
                                       const ScanOptions& options) {
  auto tally = std::make_unique<CaseTally>();
  count_cases(request, settings, &source, options, tally.get());
  close_source(&source);
  return tally;
}

std::optional<std::string> label_of(const TabulationSettings& settings,
                                    const TableVariable& variable, int code) {
  if (!variable.has_labels) return std::nullopt;
  const std::string* label = find_label(settings, variable.index, code);
  return label ? std::optional<std::string>(*label) : std::nullopt;
}

}  // namespace

TableVariable table_variable(const TabulationSettings& settings, int index) {
  const VariableDef& def = settings.variables[index];
  TableVariable variable;
  variable.name = def.name;
  variable.first_column = def.first_column;
  variable.last_column = def.last_column;
  variable.has_labels = def.has_labels;
  variable.index = index;
  return variable;
}

TableRequest make_table_request(const TabulationSettings& settings, int row_index,
                                std::optional<int> column_index, bool weighted) {
  TableRequest request;
  request.row = table_variable(settings, row_index);
  if (column_index) request.column = table_variable(settings, *column_index);
  const CaseFilter& filter = settings.filter;
  const VariableDef& filter_def = settings.variables[filter.active ? filter.variable : 0];
  request.filter_first_column = filter_def.first_column;
  request.filter_last_column = filter_def.last_column;
  const VariableDef& weight_def = settings.variables[weighted ? settings.weights.variable : 0];
  request.weight_first_column = weight_def.first_column;
  request.weight_last_column = weight_def.last_column;
  request.weighted = weighted;
  return request;
}

void add_tally(CaseTally* into, const CaseTally& from) {
  for (int cell = 0; cell < kTwoWayCodes * kTwoWayCodes; ++cell)
    for (int slot = 0; slot < kWeightSlots; ++slot)
      into->cases[cell][slot] += from.cases[cell][slot];
  into->out_of_range += from.out_of_range;
}

void count_cases(const TableRequest& request, const TabulationSettings& settings,
                 DataSource* source, const ScanOptions& options, CaseTally* tally) {
  CaseRules rules;
  make_rules(request, settings, &rules);
  if (request.column)
    count_all<TwoWayCounter>(source, rules, options, tally);
  else
    count_all<OneWayCounter>(source, rules, options, tally);
}

void slot_weights(const TabulationSettings& settings, bool weighted,
                  double weights[kWeightSlots]) {
  for (int slot = 0; slot < kWeightSlots; ++slot)
    weights[slot] =
        weighted && slot < kWeightCodes ? case_weight(settings, static_cast<int16_t>(slot)) : 1.0;
}

double weighted_count(const int64_t cases[kWeightSlots], const double weights[kWeightSlots]) {
  double sum = 0.0;
  for (int slot = 0; slot < kWeightSlots; ++slot)
    sum += static_cast<double>(cases[slot]) * weights[slot];
  return sum;
}

std::vector<CaseTally> count_tables(const std::vector<TableRequest>& requests,
                                    const std::vector<CaseCondition>& conditions,
                                    const TabulationSettings& settings, DataSource* source,
                                    const ScanOptions& options) {
  std::vector<CaseTally> tallies(requests.size());
  if (requests.size() == 1 && conditions.empty()) {
    count_cases(requests[0], settings, source, options, &tallies[0]);
    return tallies;
  }
  std::vector<TableCount> tables(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    make_rules(requests[i], settings, &tables[i].rules);
    tables[i].count = requests[i].column ? weighted_counter<TwoWayCounter>(tables[i].rules)
                                         : weighted_counter<OneWayCounter>(tables[i].rules);
  }
  std::vector<ConditionRule> rules(conditions.size());
  for (size_t i = 0; i < conditions.size(); ++i) {
    const VariableDef& def = settings.variables[conditions[i].variable];
    rules[i].field = make_field_reader(def.first_column, def.last_column, &rules[i].table);
    CaseFilter comparison;
    comparison.op = conditions[i].op;
    comparison.value = conditions[i].value;
    for (int code = -32768; code <= 32767; ++code) {
      const int16_t c = static_cast<int16_t>(code);
      if (c != -1 && !is_missing(settings, conditions[i].variable, c) &&
          filter_passes(comparison, c))
        rules[i].passes.add(c);
    }
  }
  RunTally run;
  run.tables.resize(requests.size());
  scan_source(
      source, options,
      [&](RunTally* part) {
        part->tables.resize(requests.size());
        return RunCounter{&tables, &rules, part};
      },
      &run);
  return std::move(run.tables);
}

OneWayTable one_way_table(const TableRequest& request, const TabulationSettings& settings,
                          const CaseTally& tally) {
  OneWayTable table;
  table.variable = request.row;
  table.weighted = request.weighted;
  table.tally = tally;
  double weights[kWeightSlots];
  slot_weights(settings, request.weighted, weights);
  double counts[kOneWayCodes];
  int64_t slot_totals[kWeightSlots] = {};
  for (int code = 0; code < kOneWayCodes; ++code) {
    counts[code] = weighted_count(tally.cases[code], weights);
    for (int slot = 0; slot < kWeightSlots; ++slot) slot_totals[slot] += tally.cases[code][slot];
  }
  // The total is the weighted sum of all the cases of each slot, not the sum of the rows.
  table.total = weighted_count(slot_totals, weights);
  for (int code = 0; code < kOneWayCodes; ++code)
    if (counts[code] != 0)
      table.rows.push_back({code, counts[code], counts[code] / table.total * 100.0,
                            label_of(settings, request.row, code)});
  return table;
}

TwoWayTable two_way_table(const TableRequest& request, const TabulationSettings& settings,
                          const CaseTally& tally) {
  TwoWayTable table;
  table.row = request.row;
  table.column = *request.column;
  table.weighted = request.weighted;
  table.tally = tally;
  double weights[kWeightSlots];
  slot_weights(settings, request.weighted, weights);
  for (int i = 0; i < kTwoWayCodes; ++i)
    for (int j = 0; j < kTwoWayCodes; ++j) {
      table.cells[i][j] = weighted_count(tally.cases[i * kTwoWayCodes + j], weights);
      // The fraction of each weighted cell is dropped before it is added.
      const int64_t truncated = static_cast<int64_t>(table.cells[i][j]);
      table.row_totals[i] += truncated;
      table.column_totals[j] += truncated;
    }
  for (int j = 0; j < kTwoWayCodes; ++j) {
    if (table.column_totals[j] == 0) continue;
    table.columns.push_back(j);
    table.grand_total += table.column_totals[j];
    for (int i = 0; i < kTwoWayCodes; ++i)
      table.column_percentages[i][j] = static_cast<float>(
          table.cells[i][j] / static_cast<double>(table.column_totals[j]) * 100.0);
  }
  for (int i = 0; i < kTwoWayCodes; ++i)
    if (table.row_totals[i] != 0) table.rows.push_back(i);
  for (int code = 0; code < kTwoWayCodes; ++code) {
    table.row_labels[code] = label_of(settings, table.row, code);
    table.column_labels[code] = label_of(settings, table.column, code);
  }
  return table;
}

OneWayTable tabulate_one_way(const TableRequest& request, const TabulationSettings& settings,
                             DataSource source, const ScanOptions& options) {
  return one_way_table(request, settings,
                       *count_table(request, settings, std::move(source), options));
}

TwoWayTable tabulate_two_way(const TableRequest& request, const TabulationSettings& settings,
                             DataSource source, const ScanOptions& options) {
  return two_way_table(request, settings,
                       *count_table(request, settings, std::move(source), options));
}

}  // namespace keldo
