#include "tables.h"

#include <array>
#include <string_view>
#include <vector>

#include "fatal.h"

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

[[gnu::always_inline]] inline int16_t read_case_code(const CaseField& field, const char* record, int length) {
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

void make_rules(const TableRequest& request, const TabulationSettings& settings, bool two_way,
                CaseRules* rules) {
  make_case_field(request.row, settings, &rules->tables[0], &rules->row);
  if (two_way) make_case_field(request.column, settings, &rules->tables[1], &rules->column);
  rules->weighted = request.weighted;
  if (request.weighted)
    rules->weight = make_field_reader(request.weight_first_column, request.weight_last_column,
                                      &rules->tables[2]);
  const CaseFilter& filter = settings.filter;
  rules->filter_on = !filter.active                                     ? FilterOn::kNone
                     : filter.variable == request.row.index             ? FilterOn::kRow
                     : two_way && filter.variable == request.column.index ? FilterOn::kColumn
                                                                          : FilterOn::kOther;
  if (!filter.active) return;
  rules->filter = make_field_reader(request.filter_first_column, request.filter_last_column,
                                    &rules->tables[3]);
  for (int code = -32768; code <= 32767; ++code)
    if (filter_passes(filter, static_cast<int16_t>(code))) rules->passes.add(static_cast<int16_t>(code));
}

inline int weight_slot(int16_t code) { return code >= 0 && code < kWeightCodes ? code : kWeightCodes; }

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
    if (row < 0 || row >= kTwoWayCodes || column < 0 || column >= kTwoWayCodes) [[unlikely]] {
      if (passed) ++tally->out_of_range;
      return;
    }
    if constexpr (kFilter != FilterOn::kNone) {
      // A case the filter rejects still marks its codes as seen. Without a filter every case
      // entered is counted, and the codes seen are read off the counts afterwards.
      tally->row_seen[row] = true;
      tally->column_seen[column] = true;
      if (!passed) return;
    }
    int slot = 0;
    if constexpr (kWeighted) slot = weight_slot(read_field(r.weight, record, length));
    ++tally->cases[row * kTwoWayCodes + column][slot];
  }
};

template <class Counter>
void count_with(int fd, const CaseRules& rules, const ScanOptions& options, CaseTally* tally) {
  const std::vector<ScanRange> ranges = plan_scan(fd, options);
  std::vector<CaseTally> tallies(ranges.size());
  std::vector<char> ended(ranges.size());
  {
    // The progress line is erased when this scope ends, before the table is printed.
    ProgressLine progress(options.progress,
                          options.progress.fd >= 0 ? regular_file_size(fd) : -1);
    if (ranges.empty()) {
      Counter counter{&rules, tally};
      scan_stream(fd, counter, options.block_size, progress.counter());
      return;
    }
    run_parallel(static_cast<int>(ranges.size()), [&](int i) {
      Counter counter{&rules, &tallies[i]};
      ended[i] = scan_range(fd, ranges[i], counter, options.block_size, progress.counter());
    });
  }
  // No range after the one in which the data ended (a Ctrl-Z, say) holds records.
  for (size_t i = 0; i < ranges.size(); ++i) {
    add_tally(tally, tallies[i]);
    if (ended[i]) break;
  }
}

template <template <bool, FilterOn> class Counter, bool kWeighted>
void count_filtered(int fd, const CaseRules& rules, const ScanOptions& options, CaseTally* tally) {
  switch (rules.filter_on) {
    case FilterOn::kNone: return count_with<Counter<kWeighted, FilterOn::kNone>>(fd, rules, options, tally);
    case FilterOn::kRow: return count_with<Counter<kWeighted, FilterOn::kRow>>(fd, rules, options, tally);
    case FilterOn::kColumn: return count_with<Counter<kWeighted, FilterOn::kColumn>>(fd, rules, options, tally);
    case FilterOn::kOther: return count_with<Counter<kWeighted, FilterOn::kOther>>(fd, rules, options, tally);
  }
}

template <template <bool, FilterOn> class Counter>
void count_all(int fd, const CaseRules& rules, const ScanOptions& options, CaseTally* tally) {
  if (rules.weighted)
    count_filtered<Counter, true>(fd, rules, options, tally);
  else
    count_filtered<Counter, false>(fd, rules, options, tally);
}

void put_text(FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// Text left-aligned in a field of `width` characters; a longer text is printed whole.
void put_left(FILE* out, std::string_view text, size_t width) {
  put_text(out, text);
  for (size_t i = text.size(); i < width; ++i) std::fputc(' ', out);
}

void print_note(FILE* out, FILE* err, int64_t cases, int last_code) {
  if (cases == 0) return;
  std::fflush(out);
  std::fprintf(err, "\n%lld CASES WITH CODES OUTSIDE 0 TO %d WERE NOT COUNTED\n",
               static_cast<long long>(cases), last_code);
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
                                int column_index, bool weighted, DataFile data_file) {
  TableRequest request;
  request.data_file = std::move(data_file);
  request.row = table_variable(settings, row_index);
  if (column_index >= 0) request.column = table_variable(settings, column_index);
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
    for (int slot = 0; slot < kWeightSlots; ++slot) into->cases[cell][slot] += from.cases[cell][slot];
  into->out_of_range += from.out_of_range;
  for (int i = 0; i < kTwoWayCodes; ++i) {
    into->row_seen[i] = into->row_seen[i] || from.row_seen[i];
    into->column_seen[i] = into->column_seen[i] || from.column_seen[i];
  }
}

void count_cases(const TableRequest& request, const TabulationSettings& settings, bool two_way,
                 const ScanOptions& options, CaseTally* tally) {
  CaseRules rules;
  make_rules(request, settings, two_way, &rules);
  if (!two_way) return count_all<OneWayCounter>(request.data_file.fd, rules, options, tally);
  count_all<TwoWayCounter>(request.data_file.fd, rules, options, tally);
  for (int row = 0; row < kTwoWayCodes; ++row)
    for (int column = 0; column < kTwoWayCodes; ++column)
      for (int64_t cases : tally->cases[row * kTwoWayCodes + column])
        if (cases != 0) tally->row_seen[row] = tally->column_seen[column] = true;
}

void slot_weights(const TabulationSettings& settings, bool weighted, double weights[kWeightSlots]) {
  for (int slot = 0; slot < kWeightSlots; ++slot)
    weights[slot] = weighted && slot < kWeightCodes ? case_weight(settings, static_cast<int16_t>(slot)) : 1.0;
}

double weighted_count(const int64_t cases[kWeightSlots], const double weights[kWeightSlots]) {
  double sum = 0.0;
  for (int slot = 0; slot < kWeightSlots; ++slot) sum += static_cast<double>(cases[slot]) * weights[slot];
  return sum;
}

void tabulate_one_way(TableRequest request, const TabulationSettings& settings, FILE* out,
                      FILE* err, const ScanOptions& options) {
  std::vector<CaseTally> storage(1);
  CaseTally& tally = storage[0];
  count_cases(request, settings, /*two_way=*/false, options, &tally);
  close_data_file(&request.data_file);

  double weights[kWeightSlots];
  slot_weights(settings, request.weighted, weights);
  double counts[kOneWayCodes];
  int64_t slot_totals[kWeightSlots] = {};
  for (int code = 0; code < kOneWayCodes; ++code) {
    counts[code] = weighted_count(tally.cases[code], weights);
    for (int slot = 0; slot < kWeightSlots; ++slot) slot_totals[slot] += tally.cases[code][slot];
  }
  const double total = weighted_count(slot_totals, weights);

  put_text(out, request.weighted ? "\n\tWEIGHTED TABLE FOR " : "\n\tTABLE FOR ");
  put_text(out, upper_case(request.row.name));
  const int index = request.row.index;
  if (!request.row.has_labels) {
    put_text(out, "\n\nValue\t\tCount\t\tPercentage\n");
    put_text(out, std::string(41, '-'));
    for (int code = 0; code < kOneWayCodes; ++code)
      if (counts[code] != 0)
        std::fprintf(out, "\n%d\t\t%-3.1f\t\t%3.3f", code, counts[code], counts[code] / total * 100.0);
    put_text(out, "\n\t-----------------");
    std::fprintf(out, "\n\t\t%-8.0f\n", total);
  } else {
    put_text(out, "\n\nLabel\tValue\t\tCount\t\tPercentage\n");
    put_text(out, std::string(51, '-'));
    for (int code = 0; code < kOneWayCodes; ++code) {
      if (counts[code] == 0) continue;
      const double percentage = counts[code] / total * 100.0;
      if (const std::string* label = find_label(settings, index, code)) {
        put_text(out, "\n");
        put_left(out, upper_case(*label), 10);
        std::fprintf(out, " %d\t\t%-3.0f\t\t%3.3f", code, counts[code], percentage);
      } else {
        std::fprintf(out, "\n\t   %d\t\t%-3.0f\t\t%3.3f", code, counts[code], percentage);
      }
    }
    put_text(out, "\n\t\t-----------------");
    std::fprintf(out, "\n\t\t\t%-8.0f\n", total);
  }
  print_note(out, err, tally.out_of_range, kOneWayCodes - 1);
}

void tabulate_two_way(TableRequest request, const TabulationSettings& settings, FILE* out,
                      FILE* err, const ScanOptions& options) {
  std::vector<CaseTally> storage(1);
  CaseTally& tally = storage[0];
  count_cases(request, settings, /*two_way=*/true, options, &tally);
  close_data_file(&request.data_file);

  double weights[kWeightSlots];
  slot_weights(settings, request.weighted, weights);
  CellTable table;
  SeenCodes row_seen, column_seen;
  for (int i = 0; i < kTwoWayCodes; ++i) {
    for (int j = 0; j < kTwoWayCodes; ++j)
      table.cells[i][j] = weighted_count(tally.cases[i * kTwoWayCodes + j], weights);
    row_seen.codes[i] = tally.row_seen[i] ? static_cast<int16_t>(i) : int16_t{-1};
    column_seen.codes[i] = tally.column_seen[i] ? static_cast<int16_t>(i) : int16_t{-1};
  }

  put_text(out, request.weighted ? "\nWEIGHTED TABLE OF " : "\nTABLE OF ");
  put_text(out, upper_case(request.row.name));
  put_text(out, " (ROW) AND ");
  put_text(out, upper_case(request.column.name));
  put_text(out, " (COLUMN)\n\n");
  print_two_way(out, row_seen, column_seen, table, request.row.has_labels, request.row.index,
                request.column.has_labels, request.column.index, settings);
  print_note(out, err, tally.out_of_range, kTwoWayCodes - 1);
}

void print_rule(FILE* out, int count) {
  for (int i = 0; i <= count; ++i) put_text(out, "--------");
  put_text(out, "|");
}

void print_two_way(FILE* out, const SeenCodes& row_seen, const SeenCodes& column_seen,
                   const CellTable& table, bool row_has_labels, int row_index,
                   bool column_has_labels, int column_index, const TabulationSettings& settings) {
  (void)column_seen;  // every cell that is not 0 has its column marked; totals decide what shows
  int64_t row_total[kTwoWayCodes] = {};
  int64_t column_total[kTwoWayCodes] = {};
  for (int i = 0; i < kTwoWayCodes; ++i)
    for (int j = 0; j < kTwoWayCodes; ++j) {
      // The fraction of each weighted cell is dropped before it is added.
      const int64_t truncated = static_cast<int64_t>(table.cells[i][j]);
      row_total[i] += truncated;
      column_total[j] += truncated;
    }
  int shown_columns = 0;
  float percentage[kTwoWayCodes][kTwoWayCodes] = {};
  for (int j = 0; j < kTwoWayCodes; ++j) {
    if (column_total[j] == 0) continue;
    ++shown_columns;
    for (int i = 0; i < kTwoWayCodes; ++i)
      if (row_seen.codes[i] != -1)
        percentage[i][j] =
            static_cast<float>(table.cells[i][j] / static_cast<double>(column_total[j]) * 100.0);
  }

  put_text(out, "\t");
  for (int j = 0; j < kTwoWayCodes; ++j) {
    if (column_total[j] == 0) continue;
    const std::string* label = column_has_labels ? find_label(settings, column_index, j) : nullptr;
    if (label)
      put_left(out, upper_case(*label), 8);
    else
      std::fprintf(out, row_has_labels || column_has_labels ? "%8d" : "|%4d   ", j);
  }
  put_text(out, "\n");
  print_rule(out, shown_columns);

  for (int i = 0; i < kTwoWayCodes; ++i) {
    if (row_seen.codes[i] == -1 || row_total[i] == 0) continue;
    const std::string* label = row_has_labels ? find_label(settings, row_index, i) : nullptr;
    if (label) {
      put_text(out, "\n");
      put_left(out, upper_case(*label), 8);
    } else {
      std::fprintf(out, "\n%8d", i);
    }
    for (int j = 0; j < kTwoWayCodes; ++j)
      if (column_total[j] != 0) std::fprintf(out, "|%4.0f   ", table.cells[i][j]);
    std::fprintf(out, "| %lld\n\t", static_cast<long long>(row_total[i]));
    for (int j = 0; j < kTwoWayCodes; ++j)
      if (column_total[j] != 0) std::fprintf(out, "|%6.2f ", static_cast<double>(percentage[i][j]));
    put_text(out, "|\n");
    print_rule(out, shown_columns);
  }

  put_text(out, "\n\t");
  int64_t grand_total = 0;
  for (int j = 0; j < kTwoWayCodes; ++j) {
    if (column_total[j] == 0) continue;
    std::fprintf(out, " %4lld   ", static_cast<long long>(column_total[j]));
    grand_total += column_total[j];
  }
  std::fprintf(out, "| %lld CASES\n\n", static_cast<long long>(grand_total));
}

}  // namespace keldo
