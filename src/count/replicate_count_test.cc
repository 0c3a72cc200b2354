#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "count.h"
#include "settings.h"
#include "tables.h"
#include "test_support.h"
#include "weight_field.h"

namespace keldo {
namespace {

WeightField field_of(const TabulationSettings& settings, const char* name) {
  const VariableDef& def = settings.variables[find_variable(settings, name)];
  WeightField field;
  field.name = name;
  field.first_column = def.first_column;
  field.last_column = def.last_column;
  field.decimals = 1;
  return field;
}

RunCounts count_with(const TabulationSettings& settings, const std::vector<TableRequest>& tables,
                     const std::string& data, const WeightField& weight,
                     const std::vector<WeightField>& replicates, const ScanOptions& options,
                     const CodeCountBudget& budget = {}) {
  ScratchFile file(data);
  DataSource source = file.source();
  CountPlan plan;
  plan.tables = tables;
  plan.weight_field = weight;
  plan.replicate_weights = replicates;
  plan.budget = budget;
  RunCounts counts = count_run(plan, settings, &source, options);
  close_source(&source);
  return counts;
}

// Each replicate weight's sums are those of a run weighted by that field alone, cell by cell,
// on every scan path: one range or many, the windows' dense counts or the maps (a small budget),
// and ranges added as partials are.
TEST(ReplicateCounts, EachReplicateSumsAsTheRunWeightedByItAlone) {
  const TabulationSettings settings =
      settings_without_data("format\na 1 1\nb 2 3\nw 4 7\nx 8 11\ny 12 15\nl 16 16\n");
  std::mt19937 random(7);
  std::string data;
  const auto weight = [&] {
    // Implied decimals mostly; a written one now and then, so that the sums change unit.
    const int n = static_cast<int>(random() % 2000);
    char text[8];
    if (random() % 50 == 0)
      std::snprintf(text, sizeof text, "%4.2f", n / 1000.0);
    else
      std::snprintf(text, sizeof text, "%4d", n);
    return std::string(text);
  };
  for (int i = 0; i < 40000; ++i) {
    char codes[8];
    std::snprintf(codes, sizeof codes, "%d%2d", static_cast<int>(random() % 4),
                  static_cast<int>(random() % 60));
    data += codes + weight() + weight() + weight() + std::to_string(random() % 3) + "\n";
  }
  std::vector<TableRequest> tables = {
      make_table_request(settings, find_variable(settings, "a"),
                         std::optional<int>(find_variable(settings, "b")), false),
      make_table_request(settings, find_variable(settings, "b"), std::nullopt, false)};
  TableRequest layered = tables[0];
  layered.layers.push_back(table_variable(settings, find_variable(settings, "l")));
  tables.push_back(layered);
  const WeightField w = field_of(settings, "w"), x = field_of(settings, "x"),
                    y = field_of(settings, "y");
  CodeCountBudget small;
  small.dense_bytes = 1;
  small.sparse_bytes = 1;
  for (const int threads : {1, 5}) {
    for (const bool tight : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, small budget " << tight);
      ScanOptions options;
      options.threads = threads;
      options.min_range_bytes = 1;
      options.block_size = 65536;
      const CodeCountBudget budget = tight ? small : CodeCountBudget();
      const RunCounts counts = count_with(settings, tables, data, w, {x, y}, options, budget);
      ASSERT_EQ(counts.replicates, 2);
      const RunCounts by_x = count_with(settings, tables, data, x, {}, options, budget);
      const RunCounts by_y = count_with(settings, tables, data, y, {}, options, budget);
      const RunCounts by_w = count_with(settings, tables, data, w, {}, options, budget);
      for (size_t t = 0; t < tables.size(); ++t) {
        const TableCounts& table = counts.tables[t];
        ASSERT_EQ(table.replicate_sums.size(), 2 * table.cells.size());
        ASSERT_EQ(table.cells.size(), by_x.tables[t].cells.size());
        for (size_t i = 0; i < table.cells.size(); ++i) {
          // Each run's sums are in its own unit: compared as decimals.
          const auto text = [](WeightSum sum, int places) { return decimal_text(sum, places); };
          EXPECT_EQ(text(table.cells[i].weight, counts.scale.places),
                    text(by_w.tables[t].cells[i].weight, by_w.scale.places));
          EXPECT_EQ(text(table.replicate_sums[2 * i], counts.scale.places),
                    text(by_x.tables[t].cells[i].weight, by_x.scale.places));
          EXPECT_EQ(text(table.replicate_sums[2 * i + 1], counts.scale.places),
                    text(by_y.tables[t].cells[i].weight, by_y.scale.places));
        }
      }
      // Two halves added up give the whole, replicate sums included.
      const size_t half = data.find('\n', data.size() / 2) + 1;
      RunCounts sum = count_with(settings, tables, data.substr(0, half), w, {x, y}, options);
      add_counts(&sum, count_with(settings, tables, data.substr(half), w, {x, y}, options));
      for (size_t t = 0; t < tables.size(); ++t) {
        ASSERT_EQ(sum.tables[t].replicate_sums.size(), counts.tables[t].replicate_sums.size());
        for (size_t k = 0; k < sum.tables[t].replicate_sums.size(); ++k)
          EXPECT_EQ(decimal_text(sum.tables[t].replicate_sums[k], sum.scale.places),
                    decimal_text(counts.tables[t].replicate_sums[k], counts.scale.places));
      }
    }
  }
}

// Records whose replicate weights are all digits have them summed by their digits: the sums
// are still those of a run weighted by each field alone, cell by cell, whatever lies between
// the fields, whatever their widths and implied decimals, and mixed with records read field by
// field (leading blanks, signs, points that change the unit, short lines), on one range or
// many, in cells of more cases than a digit sum holds, and in cells outside the windows.
TEST(ReplicateCounts, WeightsSummedByTheirDigitsAreTheFieldsSums) {
  const TabulationSettings settings = settings_without_data(
      "format\na 1 1\nb 2 3\nc 4 8\nw 9 12\nx 13 16\ny 19 25\nz 26 27\nv 41 55\nu 56 60\n"
      "l 61 61\n");
  std::mt19937_64 random(11);
  const auto weight = [&](int width) {
    uint64_t limit = 1;
    for (int i = 0; i < width && i < 18; ++i) limit *= 10;
    // Half of the weights all nines, so that digit sums run high.
    const uint64_t n = random() % 2 == 0 ? limit - 1 : random() % limit;
    const uint64_t kind = random() % 200;
    std::string text = std::to_string(n);
    if (kind < 4 && width > 1) {  // a sign
      text = std::to_string(n % (limit / 10));
      const size_t zeros = static_cast<size_t>(width - 1) - text.size();
      text = (kind < 2 ? "-" : "+") + std::string(zeros, '0') + text;
    } else if (kind < 6 && width > 2) {  // a point
      text = std::to_string(n % (limit / 10));
      text.insert(text.size() > 1 ? text.size() - 1 : 0, ".");
      if (text[0] == '.') text.insert(0, "0");
    }
    const size_t pad = static_cast<size_t>(width) - text.size();
    return (kind < 12 ? std::string(pad, ' ') : std::string(pad, '0')) + text;
  };
  std::string data;
  for (int i = 0; i < 60000; ++i) {
    char codes[16];
    const int a = random() % 10 == 0 ? static_cast<int>(random() % 4) : 1;
    std::snprintf(codes, sizeof codes, "%d%2d%5d", a, static_cast<int>(random() % 30),
                  static_cast<int>(random() % 100000));
    std::string record = codes + weight(4) + weight(4) + "x#" + weight(7) + weight(2) +
                         "gap of 13 cs." + weight(15) + weight(5) +
                         std::to_string(random() % 3);
    if (random() % 100 == 0) record.resize(60);  // no layer code: the window's end just fits
    if (random() % 3 == 0) record += "and more columns after";
    data += record + "\n";
  }
  std::vector<TableRequest> tables = {
      make_table_request(settings, find_variable(settings, "a"), std::nullopt, false),
      make_table_request(settings, find_variable(settings, "a"),
                         std::optional<int>(find_variable(settings, "b")), false),
      make_table_request(settings, find_variable(settings, "c"), std::nullopt, false)};
  TableRequest layered = tables[1];
  layered.layers.push_back(table_variable(settings, find_variable(settings, "l")));
  tables.push_back(layered);
  std::vector<WeightField> replicates;
  for (const char* name : {"x", "y", "z", "v", "u"}) replicates.push_back(field_of(settings, name));
  replicates[1].decimals = 2;
  replicates[2].decimals = 0;
  for (const int threads : {1, 5}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    ScanOptions options;
    options.threads = threads;
    options.min_range_bytes = 1;
    options.block_size = 65536;
    const WeightField w = field_of(settings, "w");
    const RunCounts counts = count_with(settings, tables, data, w, replicates, options);
    ASSERT_EQ(counts.replicates, 5);
    const size_t r = replicates.size();
    for (size_t k = 0; k < r; ++k) {
      const RunCounts alone = count_with(settings, tables, data, replicates[k], {}, options);
      for (size_t t = 0; t < tables.size(); ++t) {
        const TableCounts& table = counts.tables[t];
        ASSERT_EQ(table.cells.size(), alone.tables[t].cells.size());
        ASSERT_EQ(table.replicate_sums.size(), r * table.cells.size());
        EXPECT_EQ(table.invalid_weight, 0);
        // Each run's sums are in its own unit: compared in the finer.
        const int places = std::max(counts.scale.places, alone.scale.places);
        const auto in_places = [&](WeightSum sum, int of) {
          return decimal_text(sum * static_cast<WeightSum>(power_of_ten(places - of)), places);
        };
        for (size_t i = 0; i < table.cells.size(); ++i)
          ASSERT_EQ(in_places(table.replicate_sums[r * i + k], counts.scale.places),
                    in_places(alone.tables[t].cells[i].weight, alone.scale.places))
              << "table " << t << " cell " << i << " replicate " << k;
      }
    }
  }
}

// A case of a blank or unreadable replicate weight is of invalid weight, as one of a blank
// weight is: it counts in no sum.
TEST(ReplicateCounts, ABlankReplicateWeightMakesTheCaseOfInvalidWeight) {
  const TabulationSettings settings = settings_without_data("format\na 1 1\nw 2 3\nx 4 5\n");
  const std::string data = "11010\n1  10\n110  \n1101x\n21111\n";
  const std::vector<TableRequest> tables = {
      make_table_request(settings, find_variable(settings, "a"), std::nullopt, false)};
  const RunCounts counts = count_with(settings, tables, data, field_of(settings, "w"),
                                      {field_of(settings, "x")}, ScanOptions());
  const TableCounts& table = counts.tables[0];
  EXPECT_EQ(table.invalid_weight, 3);
  ASSERT_EQ(table.cells.size(), 2u);
  EXPECT_EQ(table.cells[0].cases, 1);
  EXPECT_EQ(decimal_text(table.replicate_sums[0], counts.scale.places), "1.0");
  EXPECT_EQ(decimal_text(table.replicate_sums[1], counts.scale.places), "1.1");
}

// Records long enough to have their replicate weights summed by their digits: digits after
// leading blanks are read as any weight is; a blank or unreadable weight or replicate, or a
// blank among a replicate's digits, makes the case one of invalid weight, and a trailing blank
// is allowed; the sums' unit is the finest of the fields' implied decimals even when no weight
// is read field by field.
TEST(ReplicateCounts, DigitsOfLongRecordsKeepTheRulesOfWeights) {
  const TabulationSettings settings = settings_without_data("format\na 1 1\nw 2 3\nx 4 6\n");
  std::string data;
  for (const char* record : {"110012", "110 34", "1  056", "110   ", "1103 4", "11034 ", "110-12",
                             "211099", "11 1 2"})
    data += record + std::string(40, '.') + "\n";
  const std::vector<TableRequest> tables = {
      make_table_request(settings, find_variable(settings, "a"), std::nullopt, false)};
  WeightField x = field_of(settings, "x");
  x.decimals = 2;
  const RunCounts counts =
      count_with(settings, tables, data, field_of(settings, "w"), {x}, ScanOptions());
  const TableCounts& table = counts.tables[0];
  EXPECT_EQ(table.invalid_weight, 4);
  ASSERT_EQ(table.cells.size(), 2u);
  EXPECT_EQ(table.cells[0].cases, 4);
  EXPECT_EQ(counts.scale.places, 2);
  EXPECT_EQ(decimal_text(table.cells[0].weight, counts.scale.places), "4.00");
  EXPECT_EQ(decimal_text(table.replicate_sums[0], counts.scale.places), "0.68");
  EXPECT_EQ(decimal_text(table.replicate_sums[1], counts.scale.places), "0.99");
}

}  // namespace
}  // namespace keldo
