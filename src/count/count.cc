#include "count.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include "case_fields.h"
#include "classic_count.h"
#include "count_rules.h"
#include "every_code_count.h"
#include "fatal.h"
#include "fields.h"
#include "windows.h"

namespace keldo {

CodeRange field_code_range(int first_column, int last_column, bool lines) {
  if (last_column < first_column) return {0, 0};
  const int width = last_column - first_column + 1;
  if (!lines && width >= 5) return {-32768, 32767};
  if (width > kMaxCodeColumns) return {-(int64_t{999999999999999999} / 10), int64_t{999999999999999999}};
  int64_t power = 1;  // 10^(width - 1)
  for (int i = 1; i < width; ++i) power *= 10;
  // One column holds a digit, a sign (0) or, by the classic rule, a blank (-1); more hold a sign
  // and width - 1 digits.
  return {width == 1 ? (lines ? 0 : -1) : -(power - 1), power * 10 - 1};
}

void table_code_ranges(const TableRequest& request, bool lines, CodeRange* rows,
                       CodeRange* columns) {
  *rows = field_code_range(request.row.first_column, request.row.last_column, lines);
  *columns = request.column ? field_code_range(request.column->first_column,
                                               request.column->last_column, lines)
                            : CodeRange{0, 0};
}

namespace {

// The dense counts of the run stay within the budget however many threads scan: each range's
// share is the budget over the number of ranges. So do the hash maps of the cases outside the
// windows: a range's map that would outgrow its share is added into the run's map of that
// table (under a lock) and emptied.
constexpr int64_t kMinDenseCounts = 4096;  // a table's dense counts are never fewer
constexpr int64_t kMinSparseSlots = 2048;
constexpr int64_t kSharedColumnCounts = 1024;  // the fewest of a column of shared dense counts

// The codes a table variable can yield: its field's, or a grouped variable's groups.
CodeRange variable_codes(const TableVariable& variable, const TabulationSettings& settings,
                         bool lines) {
  if (const VariableGroups* groups = groups_of(settings, variable.index))
    return {1, static_cast<int64_t>(groups->groups.size())};
  return field_code_range(variable.first_column, variable.last_column, lines);
}

// The name of a table, its variables joined by " by ".
std::string request_name(const TableRequest& request) {
  std::string name = request.row.name;
  if (request.column) name += " by " + request.column->name;
  for (const TableVariable& layer : request.layers) name += " by " + layer.name;
  return name;
}

// Read from whole lines, a field wider than 18 columns may hold a number that 64 bits cannot:
// a table, a condition or the if line on one is an error.
void check_code_widths(const std::vector<TableRequest>& requests,
                       const Condition& condition, const TabulationSettings& settings,
                       bool lines) {
  if (!lines) return;
  const auto check = [&](const std::string& name, int first, int last) {
    if (last - first + 1 > kMaxCodeColumns) throw field_too_wide(name, last - first + 1);
  };
  for (const TableRequest& request : requests) {
    check(request.row.name, request.row.first_column, request.row.last_column);
    if (request.column)
      check(request.column->name, request.column->first_column, request.column->last_column);
    for (const TableVariable& layer : request.layers)
      check(layer.name, layer.first_column, layer.last_column);
  }
  for (const ConditionNode& node : condition.nodes) {
    if (!node.is_test()) continue;
    const VariableDef& def = settings.variables[node.variable];
    check(def.name, def.first_column, def.last_column);
  }
  if (settings.filter.active && settings.filter.variable >= 0) {
    const VariableDef& def = settings.variables[settings.filter.variable];
    check(def.name, def.first_column, def.last_column);
  }
}

}  // namespace

void add_counts(RunCounts* into, const RunCounts& from) {
  if (into->tables.empty()) into->tables.resize(from.tables.size());
  const int places = std::max(into->scale.places, from.scale.places);
  const WeightUnits into_factor = power_of_ten(places - into->scale.places);
  const WeightUnits from_factor = power_of_ten(places - from.scale.places);
  into->scale.places = places;
  if (into->replicates == 0) into->replicates = from.replicates;
  const size_t replicates = static_cast<size_t>(into->replicates);
  if (from.other_record_types >= 0)
    into->other_record_types = std::max<int64_t>(into->other_record_types, 0) +
                               from.other_record_types;
  for (size_t t = 0; t < from.tables.size(); ++t) {
    TableCounts& a = into->tables[t];
    const TableCounts& b = from.tables[t];
    a.missing += b.missing;
    a.filtered += b.filtered;
    a.invalid_weight += b.invalid_weight;
    a.outside += b.outside;
    // The layers of both, in order: each one's index among them is its cells' layer.
    std::vector<int32_t> a_layer, b_layer;
    if (!a.layers.empty() || !b.layers.empty()) {
      std::vector<std::vector<int64_t>> layers;
      layers.reserve(a.layers.size() + b.layers.size());
      std::merge(a.layers.begin(), a.layers.end(), b.layers.begin(), b.layers.end(),
                 std::back_inserter(layers));
      layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
      const auto index_in = [&](const std::vector<std::vector<int64_t>>& of) {
        std::vector<int32_t> index;
        index.reserve(of.size());
        for (const std::vector<int64_t>& codes : of)
          index.push_back(static_cast<int32_t>(
              std::lower_bound(layers.begin(), layers.end(), codes) - layers.begin()));
        return index;
      };
      a_layer = index_in(a.layers);
      b_layer = index_in(b.layers);
      a.layers = std::move(layers);
    }
    // The layers keep their order, so the cells keep theirs under the new indices.
    const auto layer_of = [](const std::vector<int32_t>& index, const CellTally& c) {
      return index.empty() ? c.layer : index[static_cast<size_t>(c.layer)];
    };
    std::vector<CellTally> cells;
    cells.reserve(a.cells.size() + b.cells.size());
    std::vector<WeightSum> replicate_sums;
    replicate_sums.reserve((a.cells.size() + b.cells.size()) * replicates);
    const auto a_key = [&](const CellTally& c) {
      return std::make_tuple(layer_of(a_layer, c), c.row, c.column, c.slot);
    };
    const auto b_key = [&](const CellTally& c) {
      return std::make_tuple(layer_of(b_layer, c), c.row, c.column, c.slot);
    };
    size_t i = 0, j = 0;
    while (i < a.cells.size() || j < b.cells.size()) {
      const bool take_a =
          j == b.cells.size() || (i < a.cells.size() && a_key(a.cells[i]) <= b_key(b.cells[j]));
      const bool take_b =
          i == a.cells.size() || (j < b.cells.size() && b_key(b.cells[j]) <= a_key(a.cells[i]));
      CellTally cell = take_a ? a.cells[i] : b.cells[j];
      cell.layer = take_a ? layer_of(a_layer, a.cells[i]) : layer_of(b_layer, b.cells[j]);
      WeightUnits sum = take_a ? static_cast<WeightUnits>(a.cells[i].weight) * into_factor : 0;
      if (take_a && take_b) cell.cases += b.cells[j].cases;
      if (take_b) sum += static_cast<WeightUnits>(b.cells[j].weight) * from_factor;
      cell.weight = static_cast<WeightSum>(sum);
      cells.push_back(cell);
      for (size_t r = 0; r < replicates; ++r) {
        WeightUnits replicate = 0;
        if (take_a && !a.replicate_sums.empty())
          replicate += static_cast<WeightUnits>(a.replicate_sums[i * replicates + r]) * into_factor;
        if (take_b && !b.replicate_sums.empty())
          replicate += static_cast<WeightUnits>(b.replicate_sums[j * replicates + r]) * from_factor;
        replicate_sums.push_back(static_cast<WeightSum>(replicate));
      }
      i += take_a;
      j += take_b;
    }
    a.cells = std::move(cells);
    a.replicate_sums = std::move(replicate_sums);
  }
}

RunCounts count_run(const CountPlan& count_plan, const TabulationSettings& settings,
                    DataSource* source, const ScanOptions& options) {
  if (counts_classic_codes(count_plan))
    return count_classic_codes(count_plan, settings, source, options);
  const std::vector<TableRequest>& requests = count_plan.tables;
  const WeightField* weight_field =
      count_plan.weight_field ? &*count_plan.weight_field : nullptr;
  const CodeCountBudget& budget = count_plan.budget;
  CodeRules rules;
  const bool lines = options.whole_lines;
  rules.lines = lines;
  check_code_widths(requests, count_plan.condition, settings, lines);
  // The fields' tables are kept by address.
  rules.fields.reserve((2 + kMostLayers) * requests.size());
  rules.field_tables.reserve((2 + kMostLayers) * requests.size());
  std::vector<int> indices;
  const auto field_of = [&](const TableVariable& variable) {
    return field_index(
        variable, &indices, &rules.fields, &rules.field_tables,
        [&](const TableVariable& v, std::vector<int16_t>* table, CodeField* field) {
          // A table counts a grouped variable's groups; the conditions read its codes.
          const VariableGroups* groups = groups_of(settings, v.index);
          const bool keeps_missing = count_plan.include_missing && groups == nullptr;
          make_code_field(v.first_column, v.last_column, lines, keeps_missing ? -1 : v.index,
                          settings, table, field);
          if (groups != nullptr) group_code_field(*groups, table, field);
        });
  };
  const CaseFilter& filter = settings.filter;
  for (const TableRequest& request : requests) {
    PlannedTable table;
    table.row = field_of(request.row);
    if (request.column) table.column = field_of(*request.column);
    table.test = !filter.active ? 0 : request.column ? 2 : 1;
    table.weighted = request.weighted;
    table.slots = request.weighted ? kWeightSlots : 1;
    for (const TableVariable& layer : request.layers) {
      table.layers.push_back(field_of(layer));
      table.layer_ranges.push_back(variable_codes(layer, settings, lines));
      // A layer and slot must fit a 64-bit rest: layer_count x slots < 2^63.
      const int64_t size = table.layer_ranges.back().size();
      if (table.layer_count > (int64_t{1} << 59) / size) throw layers_too_wide(request_name(request));
      table.layer_count *= size;
    }
    rules.tables.push_back(table);
    if (request.weighted && !rules.weighted) {
      rules.weighted = true;
      make_code_field(request.weight_first_column, request.weight_last_column, lines,
                      /*variable=*/-1, settings, &rules.weight_table, &rules.weight);
    }
    if (filter.active && !rules.filtered) {
      rules.filtered = true;
      make_code_field(request.filter_first_column, request.filter_last_column, lines,
                      /*variable=*/-1, settings, &rules.filter_table, &rules.filter);
      rules.filter_op = filter.op;
      rules.filter_value = lines ? filter.wide_value : int64_t{filter.value};
    }
  }
  if (weight_field != nullptr) {
    rules.field_weighted = true;
    rules.weight_field = *weight_field;
    rules.weight_fields.push_back(*weight_field);
    for (const WeightField& replicate : count_plan.replicate_weights)
      rules.weight_fields.push_back(replicate);
    rules.digits = plan_digits(count_plan.replicate_weights);
  }
  rules.conditions = make_code_conditions(count_plan.condition, settings, lines);

  detect_compression(source);
  std::vector<ScanRange> plan = plan_scan(*source, options);
  const int64_t ranges = scan_tallies(source, plan, options);
  // Each replicate weight sums a copy of every table, in the same windows.
  const size_t copies = rules.weight_fields.empty() ? 1 : rules.weight_fields.size();
  const int64_t tables = static_cast<int64_t>(requests.size() * copies);
  int64_t sparse_slots = kMinSparseSlots;
  while (sparse_slots * 2 * kSparseSlotBytes <= budget.sparse_bytes / ranges / tables)
    sparse_slots *= 2;
  rules.sparse_limit = static_cast<size_t>(sparse_slots / 2 - 1);
  const int64_t count_bytes = int64_t{sizeof(uint16_t)} +
                              (rules.field_weighted ? int64_t{sizeof(WeightUnits)} : 0);
  // A dense count of a table with replicate weights also has the digit sums of its replicates.
  const int64_t cell_bytes =
      count_bytes * static_cast<int64_t>(copies) + digit_cell_bytes(rules.digits);
  const int64_t share = std::max<int64_t>(
      kMinDenseCounts,
      budget.dense_bytes / ranges / cell_bytes / static_cast<int64_t>(requests.size()));
  // A sample of the data places the windows of the tables whose codes cannot all be dense.
  std::vector<CodeRange> row_ranges(requests.size()), column_ranges(requests.size());
  std::vector<char> sampled(requests.size());
  for (size_t t = 0; t < requests.size(); ++t) {
    row_ranges[t] = variable_codes(requests[t].row, settings, lines);
    column_ranges[t] = requests[t].column ? variable_codes(*requests[t].column, settings, lines)
                                          : CodeRange{0, 0};
    sampled[t] = !all_codes_fit(rules.tables[t], row_ranges[t], column_ranges[t], share);
  }
  const std::vector<SeenCodes> seen = sample_codes(*source, options, rules, sampled);
  for (size_t t = 0; t < requests.size(); ++t) {
    PlannedTable& table = rules.tables[t];
    if (table.per_cell() > share) {
      // Too many layers for one cell's counts: every case goes to the maps.
      table.rows = {0, -1};
      table.columns = {0, -1};
    } else {
      place_windows(&table, row_ranges[t], column_ranges[t], share, seen[t]);
    }
    table.row_count = static_cast<uint32_t>(table.rows.size());
    table.column_count = static_cast<uint32_t>(table.columns.size());
    // The cases outside the window of a table of few enough codes go to shared dense counts.
    const CodeRange all_rows = row_ranges[t], all_columns = column_ranges[t];
    const bool windowed = table.rows.size() < all_rows.size() ||
                          table.columns.size() < all_columns.size();
    // The room left, and the sizes compared by division: a code range may be near 2^63. A
    // column's counts take a page or more, so that the pages of the columns met are mostly
    // theirs.
    const int64_t room = budget.shared_bytes / 4 - rules.shared_size;
    if (windowed && !rules.field_weighted && table.layers.empty() && room > 0 &&
        all_rows.size() <= room && all_rows.size() * table.per_cell() >= kSharedColumnCounts &&
        all_columns.size() <= room / all_rows.size() / table.per_cell()) {
      table.shared_first = rules.shared_size;
      table.shared_column_first = rules.shared_columns;
      table.all_rows = all_rows;
      table.all_columns = all_columns;
      table.all_row_count = static_cast<uint32_t>(all_rows.size());
      table.all_column_count = static_cast<uint32_t>(all_columns.size());
      rules.shared_size += all_rows.size() * all_columns.size() * table.per_cell();
      rules.shared_columns += all_columns.size();
    }
    table.column_code = static_cast<size_t>(table.column < 0 ? rules.fields.size()
                                                             : static_cast<size_t>(table.column));
    table.first = rules.dense_size;
    rules.dense_size += table.size();
  }
  rules.planned_tables = rules.tables.size();
  std::vector<int64_t> sizes;
  for (const PlannedTable& table : rules.tables) sizes.push_back(table.size());
  plan_digit_cells(sizes, &rules.digits);
  for (size_t w = 1; w < copies; ++w)
    for (size_t t = 0; t < requests.size(); ++t) {
      PlannedTable copy = rules.tables[t];
      copy.weight = static_cast<int>(w);
      copy.counts_first = rules.tables[t].first;
      copy.first = rules.dense_size;
      rules.dense_size += copy.size();
      rules.tables.push_back(std::move(copy));
    }

  const size_t replicates = copies - 1;
  rules.copy_first.resize(rules.planned_tables * replicates);
  for (size_t t = 0; t < rules.planned_tables; ++t)
    for (size_t w = 1; w < copies; ++w)
      rules.copy_first[t * replicates + w - 1] =
          rules.tables[t + w * rules.planned_tables].first;
  for (const CodeField& field : rules.fields) {
    rules.readers.push_back(field.reader);
    rules.last_column = std::max(rules.last_column, field.reader.last);
    rules.all_looked_up = rules.all_looked_up && field.reader.table != nullptr;
  }
  return count_every_code(&rules, std::move(plan), source, options);
}

void rows_and_columns_with_cases(const TableCounts& counts, int64_t* rows, int64_t* columns) {
  // The cells are in row order (within each layer); their column codes are put in order to be
  // told apart, and so are the row codes of a layered table.
  std::vector<int64_t> codes, row_codes;
  codes.reserve(counts.cells.size());
  *rows = 0;
  for (size_t i = 0; i < counts.cells.size(); ++i) {
    if (!counts.layers.empty())
      row_codes.push_back(counts.cells[i].row);
    else if (i == 0 || counts.cells[i].row != counts.cells[i - 1].row)
      ++*rows;
    codes.push_back(counts.cells[i].column);
  }
  const auto distinct = [](std::vector<int64_t>* of) {
    std::sort(of->begin(), of->end());
    return std::unique(of->begin(), of->end()) - of->begin();
  };
  if (!counts.layers.empty()) *rows = distinct(&row_codes);
  *columns = distinct(&codes);
}

}  // namespace keldo
