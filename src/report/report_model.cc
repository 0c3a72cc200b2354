#include "report_model.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "case_fields.h"
#include "fatal.h"

namespace keldo {

namespace {

// A variable's written labels by code, for lookups by binary search.
std::vector<std::pair<int64_t, const std::string*>> labels_of(
    const TabulationSettings& settings, int variable) {
  std::vector<std::pair<int64_t, const std::string*>> labels;
  // A grouped variable's codes are its groups, labelled as they were given.
  if (const VariableGroups* groups = groups_of(settings, variable)) {
    for (size_t k = 0; k < groups->groups.size(); ++k)
      labels.emplace_back(static_cast<int64_t>(k) + 1, &groups->groups[k].label);
    return labels;
  }
  const LabelTable& table = settings.labels;
  for (int e = table.by_variable[variable].first_written; e >= 0; e = table.written[e].next)
    labels.emplace_back(table.written[e].code, &table.written[e].text);
  std::sort(labels.begin(), labels.end());
  return labels;
}

// The codes that `variable` declares missing, sorted, as the tables of every code read them;
// none for a grouped variable, whose codes are its groups.
std::vector<int64_t> missing_codes_of(const TabulationSettings& settings, int variable) {
  std::vector<int64_t> codes;
  if (groups_of(settings, variable) != nullptr) return codes;
  for_each_missing_code(settings, variable, /*lines=*/true,
                        [&](int64_t code) { codes.push_back(code); });
  std::sort(codes.begin(), codes.end());
  return codes;
}

bool holds(const std::vector<int64_t>& codes, int64_t code) {
  return std::binary_search(codes.begin(), codes.end(), code);
}

const std::string* label_in(const std::vector<std::pair<int64_t, const std::string*>>& labels,
                            int64_t code) {
  const auto at = std::lower_bound(labels.begin(), labels.end(), code,
                                   [](const auto& entry, int64_t c) { return entry.first < c; });
  return at != labels.end() && at->first == code ? at->second : nullptr;
}

// A row's, a column's or the whole table's count as it is added up from cells.
struct Margin {
  int64_t slot_cases[kWeightSlots] = {};
  WeightUnits sum = 0;
  void add(const CellTally& cell) {
    slot_cases[cell.slot] += cell.cases;
    sum += static_cast<WeightUnits>(cell.weight);
  }
  int64_t cases() const {
    int64_t total = 0;
    for (const int64_t c : slot_cases) total += c;
    return total;
  }
};

// How a count is weighted: by the weights section's slots, or by a weight field's sums in
// units of 10^-places (and by replicate weights, with `spread`).
struct Weighing {
  double weights[kWeightSlots];
  bool by_field = false;
  int places = 0;
  const ReplicateSpread* spread = nullptr;
  void fill(const Margin& margin, int64_t* cases, double* weighted, WeightSum* exact) const {
    *cases = margin.cases();
    *exact = static_cast<WeightSum>(margin.sum);
    *weighted = by_field ? decimal_to_double(*exact, places)
                         : weighted_count(margin.slot_cases, weights);
  }
};

// The rows' (or the columns') totals of `cells`, in increasing code order.
std::vector<CodeCount> margin(const std::vector<CellTally>& cells, bool by_row,
                              const Weighing& weighing,
                              const std::vector<std::pair<int64_t, const std::string*>>& labels,
                              const std::vector<int64_t>& missing_codes) {
  std::vector<std::pair<int64_t, Margin>> sums;  // by code
  if (by_row) {
    // The cells are in row order.
    for (const CellTally& cell : cells) {
      if (sums.empty() || sums.back().first != cell.row) sums.push_back({cell.row, Margin()});
      sums.back().second.add(cell);
    }
  } else if (!cells.empty()) {
    const auto [low, high] = std::minmax_element(
        cells.begin(), cells.end(),
        [](const CellTally& a, const CellTally& b) { return a.column < b.column; });
    const uint64_t span = static_cast<uint64_t>(high->column - low->column);
    if (span < (uint64_t{1} << 20)) {
      // The columns' places in sums by their codes, where the codes lie close together.
      std::vector<int32_t> at(span + 1, -1);
      for (const CellTally& cell : cells) {
        int32_t& k = at[static_cast<size_t>(cell.column - low->column)];
        if (k < 0) {
          k = static_cast<int32_t>(sums.size());
          sums.push_back({cell.column, Margin()});
        }
        sums[static_cast<size_t>(k)].second.add(cell);
      }
    } else {
      std::vector<const CellTally*> by_column;
      by_column.reserve(cells.size());
      for (const CellTally& cell : cells) by_column.push_back(&cell);
      std::stable_sort(by_column.begin(), by_column.end(),
                       [](const CellTally* a, const CellTally* b) { return a->column < b->column; });
      for (const CellTally* cell : by_column) {
        if (sums.empty() || sums.back().first != cell->column)
          sums.push_back({cell->column, Margin()});
        sums.back().second.add(*cell);
      }
    }
    std::sort(sums.begin(), sums.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<CodeCount> out;
  out.reserve(sums.size());
  for (const auto& [code, sum] : sums) {
    CodeCount count;
    count.code = code;
    weighing.fill(sum, &count.cases, &count.weighted, &count.exact);
    count.label = label_in(labels, code);
    count.missing = holds(missing_codes, code);
    out.push_back(count);
  }
  return out;
}

CodeTable make_table(const TableRequest& request, const TableCounts& counts,
                     const Weighing& weighing, const TabulationSettings& settings);

// A layered table: the table over all its layers, then the table of each layer.
CodeTable make_layered_table(const TableRequest& request, const TableCounts& counts,
                             const Weighing& weighing, const TabulationSettings& settings) {
  TableRequest two_way = request;
  two_way.layers.clear();
  // The cells over all layers: the same row, column and slot added up.
  // The cells in order of row, column and slot, their replicate sums with them.
  const size_t replicates =
      counts.cells.empty() ? 0 : counts.replicate_sums.size() / counts.cells.size();
  std::vector<size_t> order(counts.cells.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const CellTally &x = counts.cells[a], &y = counts.cells[b];
    return std::tie(x.row, x.column, x.slot) < std::tie(y.row, y.column, y.slot);
  });
  TableCounts over;
  over.missing = counts.missing;
  over.filtered = counts.filtered;
  over.invalid_weight = counts.invalid_weight;
  over.outside = counts.outside;
  for (const size_t i : order) {
    CellTally cell = counts.cells[i];
    cell.layer = 0;
    CellTally* last = over.cells.empty() ? nullptr : &over.cells.back();
    if (last != nullptr &&
        std::tie(last->row, last->column, last->slot) == std::tie(cell.row, cell.column, cell.slot)) {
      last->cases += cell.cases;
      last->weight = static_cast<WeightSum>(static_cast<WeightUnits>(last->weight) +
                                            static_cast<WeightUnits>(cell.weight));
      // Without replicates there is no sum to point at: data() + 0, not element 0 of nothing.
      WeightSum* into = over.replicate_sums.data() + (over.replicate_sums.size() - replicates);
      for (size_t r = 0; r < replicates; ++r)
        into[r] = static_cast<WeightSum>(static_cast<WeightUnits>(into[r]) +
                                         static_cast<WeightUnits>(
                                             counts.replicate_sums[i * replicates + r]));
      continue;
    }
    over.cells.push_back(cell);
    for (size_t r = 0; r < replicates; ++r)
      over.replicate_sums.push_back(counts.replicate_sums[i * replicates + r]);
  }
  CodeTable table = make_table(two_way, over, weighing, settings);
  table.layer_variables = request.layers;
  std::vector<std::vector<std::pair<int64_t, const std::string*>>> labels;
  for (const TableVariable& layer : request.layers) labels.push_back(labels_of(settings, layer.index));
  // The cells are in layer order: each layer's are a run of them.
  for (size_t i = 0; i < counts.cells.size();) {
    const int32_t layer = counts.cells[i].layer;
    TableCounts one;
    for (; i < counts.cells.size() && counts.cells[i].layer == layer; ++i) {
      one.cells.push_back(counts.cells[i]);
      one.cells.back().layer = 0;
      for (size_t r = 0; r < replicates; ++r)
        one.replicate_sums.push_back(counts.replicate_sums[i * replicates + r]);
    }
    CodeTable& layer_table = table.layers.emplace_back(make_table(two_way, one, weighing, settings));
    const std::vector<int64_t>& codes = counts.layers[static_cast<size_t>(layer)];
    for (size_t j = 0; j < codes.size(); ++j)
      layer_table.layer_codes.push_back({codes[j], label_in(labels[j], codes[j])});
  }
  return table;
}

// The errors of a one-way table: its shares and total are of the counted cases, so they are
// worked out without the cells of the missing codes it shows, whose weighted counts keep errors
// of their own (and have no share).
TableErrors one_way_errors(const TableCounts& counts, const std::vector<int64_t>& missing_rows,
                           const ReplicateSpread& spread, int places) {
  if (missing_rows.empty()) return table_errors(counts, false, spread, places);
  const size_t replicates = static_cast<size_t>(spread.replicates);
  TableCounts counted, shown;
  for (size_t i = 0; i < counts.cells.size(); ++i) {
    TableCounts& to = holds(missing_rows, counts.cells[i].row) ? shown : counted;
    to.cells.push_back(counts.cells[i]);
    const auto sums = counts.replicate_sums.begin() + static_cast<ptrdiff_t>(i * replicates);
    to.replicate_sums.insert(to.replicate_sums.end(), sums,
                             sums + static_cast<ptrdiff_t>(replicates));
  }
  TableErrors errors = table_errors(counted, false, spread, places);
  for (CodeErrors row : table_errors(shown, false, spread, places).rows) {
    row.percent = Estimate();
    row.percent.value = row.percent.se = row.percent.moe = row.percent.cv = row.percent.low =
        row.percent.high = std::numeric_limits<double>::quiet_NaN();
    errors.rows.push_back(row);
  }
  std::sort(errors.rows.begin(), errors.rows.end(),
            [](const CodeErrors& a, const CodeErrors& b) { return a.code < b.code; });
  return errors;
}

CodeTable make_table(const TableRequest& request, const TableCounts& counts,
                     const Weighing& weighing, const TabulationSettings& settings) {
  if (!request.layers.empty()) return make_layered_table(request, counts, weighing, settings);
  CodeTable table;
  table.row = request.row;
  table.column = request.column;
  table.weighted = request.weighted || weighing.by_field;
  table.missing = counts.missing;
  table.filtered = counts.filtered;
  table.invalid_weight = counts.invalid_weight;
  if (weighing.by_field) table.weight_places = weighing.places;
  // The missing codes that --include-missing let through: a one-way table shows them, but
  // counts their cases as missing.
  const std::vector<int64_t> missing_rows = missing_codes_of(settings, request.row.index);
  Margin all;
  for (const CellTally& cell : counts.cells) {
    if (!request.column && holds(missing_rows, cell.row)) {
      table.missing += cell.cases;
      continue;
    }
    all.add(cell);
  }
  weighing.fill(all, &table.counted, &table.weighted_total, &table.exact_total);
  table.records =
      table.counted + table.missing + table.filtered + table.invalid_weight + counts.outside;
  table.rows =
      margin(counts.cells, true, weighing, labels_of(settings, request.row.index), missing_rows);
  if (weighing.spread != nullptr && !counts.replicate_sums.empty())
    table.errors = std::make_shared<const TableErrors>(
        request.column
            ? table_errors(counts, true, *weighing.spread, weighing.places)
            : one_way_errors(counts, missing_rows, *weighing.spread, weighing.places));
  if (!request.column) {
    one_way_shares(&table);
    return table;
  }
  table.columns = margin(counts.cells, false, weighing, labels_of(settings, request.column->index),
                         missing_codes_of(settings, request.column->index));
  table.cells.reserve(counts.cells.size());
  for (size_t i = 0; i < counts.cells.size();) {
    const CellTally& first = counts.cells[i];
    if (!table.weighted) {
      // One slot a cell, of weight 1: the count is the case count.
      table.cells.push_back({first.row, first.column, first.cases,
                             static_cast<double>(first.cases)});
      ++i;
      continue;
    }
    Margin cell;
    for (; i < counts.cells.size() && counts.cells[i].row == first.row &&
           counts.cells[i].column == first.column;
         ++i)
      cell.add(counts.cells[i]);
    CellCount out;
    out.row = first.row;
    out.column = first.column;
    WeightSum exact = 0;
    weighing.fill(cell, &out.cases, &out.weighted, &exact);
    table.cells.push_back(out);
    if (weighing.by_field) table.exact_sums.push_back(exact);
  }
  return table;
}

}  // namespace

std::vector<CodeTable> make_code_tables(const std::vector<TableRequest>& requests,
                                        const TabulationSettings& settings,
                                        const RunCounts& counts, const WeightField* weight_field,
                                        const ReplicateSpread* spread) {
  std::vector<CodeTable> tables;
  for (size_t t = 0; t < requests.size(); ++t) {
    const TableCounts& table = counts.tables[t];
    int64_t cases = 0;
    for (const CellTally& cell : table.cells) cases += cell.cases;
    if (weight_field != nullptr && !sums_stay_exact(*weight_field, counts.scale.places, cases))
      throw weight_sums_too_large(weight_field->name);
    Weighing weighing;
    slot_weights(settings, requests[t].weighted, weighing.weights);
    weighing.by_field = weight_field != nullptr;
    weighing.places = counts.scale.places;
    if (counts.replicates > 0) weighing.spread = spread;
    tables.push_back(make_table(requests[t], table, weighing, settings));
    tables.back().other_record_types = counts.other_record_types;
  }
  return tables;
}

void one_way_shares(CodeTable* table) {
  // Every case of the table that no condition filtered: counted, missing or of invalid weight.
  const double cases = static_cast<double>(table->records - table->filtered);
  table->counted_percent = share(static_cast<double>(table->counted), cases);
  Cumulative cumulative{table->weight_places};
  for (CodeCount& c : table->rows) {
    c.percent = share(static_cast<double>(c.cases), cases);
    if (c.missing) continue;
    cumulative.add(c.weighted, c.exact);
    c.valid_percent = share(c.weighted, table->weighted_total);
    c.cumulative_percent = share(cumulative.value, table->weighted_total);
  }
}

namespace {

// Puts in every cell of the grid of the table's rows and columns that has no cases, as a count
// of 0, the cells staying in row order, then column order.
void add_zero_cells(CodeTable* table) {
  const int64_t rows = static_cast<int64_t>(table->rows.size());
  const int64_t columns = static_cast<int64_t>(table->columns.size());
  // rows * columns > most, without the product: rows > most / columns.
  if (columns > 0 && rows > kZerosMostCells / columns)
    throw too_large_for_zeros(table_name(*table), rows, columns,
                              kZerosMostCells);
  const bool sums = !table->exact_sums.empty();
  std::vector<CellCount> grid;
  std::vector<WeightSum> grid_sums;
  grid.reserve(static_cast<size_t>(rows * columns));
  if (sums) grid_sums.reserve(static_cast<size_t>(rows * columns));
  size_t at = 0;
  for (const CodeCount& row : table->rows)
    for (const CodeCount& column : table->columns) {
      if (at < table->cells.size() && table->cells[at].row == row.code &&
          table->cells[at].column == column.code) {
        if (sums) grid_sums.push_back(table->exact_sums[at]);
        grid.push_back(table->cells[at++]);
        continue;
      }
      CellCount zero;
      zero.row = row.code;
      zero.column = column.code;
      grid.push_back(zero);
      if (sums) grid_sums.push_back(0);
    }
  table->cells = std::move(grid);
  table->exact_sums = std::move(grid_sums);
}

// The order of `counts` by count, largest first, ties by code (they are in code order): an exact
// sum compared exactly.
std::vector<uint32_t> count_order(const std::vector<CodeCount>& counts, bool exact) {
  std::vector<uint32_t> order(counts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return exact ? counts[a].exact > counts[b].exact : counts[a].weighted > counts[b].weighted;
  });
  return order;
}

// Puts `counts` in `order`, and gives where each code now stands, by code.
std::vector<std::pair<int64_t, uint32_t>> reorder(std::vector<CodeCount>* counts,
                                                  const std::vector<uint32_t>& order) {
  std::vector<std::pair<int64_t, uint32_t>> positions(counts->size());
  std::vector<CodeCount> sorted;
  sorted.reserve(counts->size());
  for (size_t k = 0; k < order.size(); ++k) {
    sorted.push_back((*counts)[order[k]]);
    positions[order[k]] = {sorted.back().code, static_cast<uint32_t>(k)};
  }
  *counts = std::move(sorted);
  return positions;
}

// Sorts the table's codes (its rows and columns) by count, and its cells after them.
void sort_by_count(CodeTable* table) {
  const bool exact = table->weight_places >= 0;
  table->row_positions = reorder(&table->rows, count_order(table->rows, exact));
  if (!table->column) return;
  table->column_positions = reorder(&table->columns, count_order(table->columns, exact));
  // The cells' order, which their exact sums follow.
  std::vector<uint32_t> order(table->cells.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t i, uint32_t j) {
    const CellCount& a = table->cells[i];
    const CellCount& b = table->cells[j];
    const size_t ra = row_position(*table, a.row), rb = row_position(*table, b.row);
    if (ra != rb) return ra < rb;
    return column_position(*table, a.column) < column_position(*table, b.column);
  });
  const auto put_in_order = [&](auto* list) {
    auto sorted = *list;
    for (size_t k = 0; k < order.size(); ++k) sorted[k] = (*list)[order[k]];
    *list = std::move(sorted);
  };
  put_in_order(&table->cells);
  if (!table->exact_sums.empty()) put_in_order(&table->exact_sums);
}

// The if line's test as written ("region <> 5"), or "" without one.
std::string if_line_test(const TabulationSettings& settings) {
  const CaseFilter& filter = settings.filter;
  if (!filter.active) return {};
  // The number as written (the reports of every code compare it), not cut to 16 bits.
  return filter.variable_name + " " + std::string(comparison_text(filter.op)) + " " +
         std::to_string(filter.wide_value);
}

// The conditions in force: the if line's, then those of -i, as written.
std::vector<std::string> conditions_in_force(const TabulationSettings& settings,
                                             const std::vector<std::string>& given) {
  std::vector<std::string> out;
  if (settings.filter.active) out.push_back("if " + if_line_test(settings));
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

}  // namespace

CodeReport make_report(const ReportNames& names, const TabulationSettings& settings,
                       const std::vector<TableRequest>& requests, bool weighted,
                       const WeightField* weight_field, const RunCounts& counts,
                       const ReportChoices& choices) {
  CodeReport report;
  report.parameter_file = names.parameter_file;
  report.parameter_kind = names.parameter_kind;
  report.command_line = names.command_line;
  report.data_file = names.data_file;
  report.weighted = weighted || weight_field != nullptr;
  if (counts.replicates > 0) {
    report.design = choices.replicate_design;
    report.replicates = replicate_spread(choices.replicate_design, counts.replicates);
  }
  report.tables = make_code_tables(requests, settings, counts, weight_field,
                                   counts.replicates > 0 ? &report.replicates : nullptr);
  if (weight_field != nullptr) {
    report.weight_field = weight_field->name;
    report.weight_places = counts.scale.places;
  }
  report.records = report.tables.front().records;
  report.conditions = conditions_in_force(settings, names.conditions);
  report.if_line = if_line_test(settings);
  report.given_conditions = names.conditions;
  report.given_missing = names.missing;
  report.given_groups = names.groups;
  report.threads = choices.threads;
  if (choices.zeros)
    for (CodeTable& table : report.tables) {
      if (table.column) add_zero_cells(&table);
      for (CodeTable& layer : table.layers) add_zero_cells(&layer);
    }
  if (choices.sort_by_count)
    for (CodeTable& table : report.tables) {
      sort_by_count(&table);
      for (CodeTable& layer : table.layers) sort_by_count(&layer);
      if (!table.column) one_way_shares(&table);
    }
  if (!choices.classic_layout) return report;
  for (size_t i = 0; i < requests.size(); ++i) {
    // Cut down to the classic codes, with the exact sums of a weight field.
    CaseTally tally;
    ExactCells sums;
    const bool two_way = requests[i].column.has_value();
    classic_tally(counts.tables[i], two_way, counts.scale.places, &tally,
                  weight_field != nullptr ? &sums : nullptr);
    const ExactCells* exact = weight_field != nullptr ? &sums : nullptr;
    ClassicTable& classic = report.tables[i].classic.emplace();
    if (two_way)
      classic.two_way = two_way_table(requests[i], settings, tally, exact);
    else
      classic.one_way = one_way_table(requests[i], settings, tally, exact);
  }
  return report;
}

std::string table_name(const std::string& row, const std::optional<TableVariable>& column) {
  return column ? row + " by " + column->name : row;
}

std::string table_name(const CodeTable& table) {
  std::string name = table_name(table.row.name, table.column);
  for (const TableVariable& layer : table.layer_variables) name += " by " + layer.name;
  return name;
}

std::string layer_heading(const CodeTable& table, const CodeTable& layer,
                          std::string (*shown_label)(const std::string*)) {
  std::string heading;
  for (size_t j = 0; j < layer.layer_codes.size(); ++j) {
    const LayerCode& code = layer.layer_codes[j];
    if (j > 0) heading.append(", ");
    heading.append(table.layer_variables[j].name).append(" = ").append(std::to_string(code.code));
    if (code.label != nullptr)
      heading.append(" ").append(shown_label ? shown_label(code.label) : *code.label);
  }
  return heading;
}

std::vector<const CellCount*> row_cells(const CodeTable& table, const CodeCount& row,
                                        size_t* at) {
  std::vector<const CellCount*> cells(table.columns.size(), nullptr);
  // The cells are in the order of their rows, then of their columns.
  size_t j = 0;
  for (; *at < table.cells.size() && table.cells[*at].row == row.code; ++*at) {
    while (table.columns[j].code != table.cells[*at].column) ++j;
    cells[j] = &table.cells[*at];
  }
  return cells;
}

}  // namespace keldo
