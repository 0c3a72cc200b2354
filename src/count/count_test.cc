#include "count.h"
#include "report_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compressed_data.h"
#include "fatal.h"
#include "fields.h"
#include "report_json.h"
#include "settings.h"
#include "tables.h"
#include "test_support.h"
#include "weight_field.h"

namespace keldo {
namespace {

TEST(FieldCodeRange, HoldsEveryCodeAFieldOfThatWidthYields) {
  const struct {
    int width;
    CodeRange want;
  } kCases[] = {{1, {-1, 9}},       {2, {-9, 99}},          {3, {-99, 999}},
                {4, {-999, 9999}},  {5, {-32768, 32767}},   {6, {-32768, 32767}}};
  std::mt19937 random(7);
  const std::string alphabet = "0123456789      +-x\t";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.width);
    const CodeRange range = field_code_range(3, 3 + c.width - 1, /*lines=*/false);
    EXPECT_EQ(range.low, c.want.low);
    EXPECT_EQ(range.high, c.want.high);
    bool low_met = false, high_met = false;
    std::string lowest(c.width, '9');
    lowest[0] = c.width == 1 ? ' ' : '-';
    const std::string highest(c.width, '9');
    for (int i = 0; i < 20000; ++i) {
      std::string text;
      if (i == 0) text = lowest;
      else if (i == 1) text = highest;
      else
        for (int k = 0; k < c.width; ++k) text += alphabet[random() % alphabet.size()];
      std::string record = "abc";
      record.append(text).push_back('\n');
      const int code = field_code(record.data(), static_cast<int>(record.size()), 3,
                                  3 + c.width - 1);
      ASSERT_GE(code, range.low) << text;
      ASSERT_LE(code, range.high) << text;
      low_met = low_met || code == range.low;
      high_met = high_met || code == range.high;
    }
    if (c.width < 5) {
      EXPECT_TRUE(low_met && high_met);
    }
  }
  // Read from whole lines, up to 18 columns: a blank is no code.
  const struct {
    int width;
    CodeRange want;
  } kLineCases[] = {{1, {0, 9}},
                    {2, {-9, 99}},
                    {5, {-9999, 99999}},
                    {18, {-99999999999999999, 999999999999999999}}};
  for (const auto& c : kLineCases) {
    SCOPED_TRACE("whole lines, width " + std::to_string(c.width));
    const CodeRange range = field_code_range(3, 3 + c.width - 1, /*lines=*/true);
    EXPECT_EQ(range.low, c.want.low);
    EXPECT_EQ(range.high, c.want.high);
    std::string lowest = "abc-", highest = "abc";
    lowest.append(static_cast<size_t>(std::max(0, c.width - 1)), '9');
    highest.append(static_cast<size_t>(std::max(0, c.width)), '9');
    if (c.width > 1) {
      EXPECT_EQ(line_field_code(lowest.data(), static_cast<int>(lowest.size()), 3, 2 + c.width),
                range.low);
    }
    EXPECT_EQ(line_field_code(highest.data(), static_cast<int>(highest.size()), 3, 2 + c.width),
              range.high);
  }
  const CodeRange reversed = field_code_range(5, 2, /*lines=*/false);
  EXPECT_EQ(reversed.low, 0);
  EXPECT_EQ(reversed.high, 0);
}

// A table's cases by code (row, column) and its accounting, as count_run and make_code_tables
// give it.
struct Counted {
  std::vector<std::vector<int64_t>> cells;  // row, column (0 for one-way), cases, weighted x 1000
  int64_t counted, missing, filtered;
  bool operator==(const Counted&) const = default;
};

Counted counted_of(const CodeTable& table) {
  Counted out{{}, table.counted, table.missing, table.filtered};
  if (!table.column) {
    for (const CodeCount& c : table.rows)
      out.cells.push_back({c.code, 0, c.cases, std::llround(c.weighted * 1000)});
  } else {
    for (const CellCount& c : table.cells)
      out.cells.push_back({c.row, c.column, c.cases, std::llround(c.weighted * 1000)});
  }
  return out;
}

// The conditions `texts` of -i joined, their variables those of `settings`.
Condition condition_of(const TabulationSettings& settings, const std::vector<std::string>& texts) {
  Condition out;
  for (const std::string& text : texts) {
    Condition one;
    ConditionSyntaxError error;
    EXPECT_TRUE(parse_condition(text, &one, &error)) << text << ": " << error.what;
    join_conditions(one, &out);
  }
  for (ConditionNode& node : out.nodes)
    if (node.is_test()) node.variable = find_last_variable(settings, node.name);
  return out;
}

std::vector<CodeTable> count_on(const TabulationSettings& settings,
                                const std::vector<TableRequest>& requests,
                                const Condition& conditions,
                                const std::string& data, const ScanOptions& options,
                                const CodeCountBudget& budget = {}) {
  ScratchFile file(data);
  DataSource source = file.source();
  CountPlan plan;
  plan.tables = requests;
  plan.condition = conditions;
  plan.budget = budget;
  std::vector<CodeTable> tables =
      make_code_tables(requests, settings, count_run(plan, settings, &source, options));
  close_source(&source);
  return tables;
}

TEST(CountCodeTables, CountsEveryCodeAlikeOnEveryScanPathAndAsTheClassicCountInItsRange) {
  const struct {
    const char* name;
    std::string parameters;
    std::vector<std::pair<std::string, std::string>> tables;  // row, column ("": one-way)
    std::vector<std::string> conditions;                      // of -i
    bool weighted;
    std::string data;
    std::vector<Counted> want;
  } kCases[] = {
      {"five-column codes across the whole range, wrapped, negative; one-way and two-way",
       "format\na 1 5\nb 6 7\nmissing\nb 7\n",
       {{"a", ""}, {"a", "b"}},
       {},
       false,
       "30000 1\n-3000 1\n99999 2\n    0 7\n30000  \n   12 3\n-3000 1\n",
       {{{{-31073, 0, 1, 1000}, {-3000, 0, 2, 2000}, {0, 0, 1, 1000}, {12, 0, 1, 1000},
          {30000, 0, 2, 2000}},
         7, 0, 0},
        {{{-31073, 2, 1, 1000}, {-3000, 1, 2, 2000}, {12, 3, 1, 1000}, {30000, 1, 1, 1000}},
         5, 2, 0}}},
      {"weighted; the if line on a third variable: blank passes one-way as -1, drops two-way",
       "format\nr 1 3\nc 4 4\nw 5 5\nf 6 6\nweights\nw 1 2.5\nw 2 0.5\nif f <> 3\n",
       {{"r", ""}, {"r", "c"}},
       {},
       true,
       "100115\n-9912 \n100213\n500119\n  7 1 \n",
       {{{{-99, 0, 1, 500}, {7, 0, 1, 2500}, {100, 0, 1, 2500}, {500, 0, 1, 2500}}, 4, 0, 1},
        {{{100, 1, 1, 2500}, {500, 1, 1, 2500}}, 2, 1, 2}}},
      {"conditions: blank and missing fail them; missing goes before filtered",
       "format\nx 1 4\ny 5 5\nmissing\ny 9\nx 1234\n",
       {{"x", ""}, {"x", "y"}},
       {"y >= 2"},
       false,
       "12341\n 5672\n 5679\n 567 \n-9992\n 1233\n",
       {{{{-999, 0, 1, 1000}, {123, 0, 1, 1000}, {567, 0, 1, 1000}}, 3, 1, 2},
        {{{-999, 2, 1, 1000}, {123, 3, 1, 1000}, {567, 2, 1, 1000}}, 3, 3, 0}}},
      {"an expression: a list or missing(), joined by and to a not that a blank field passes",
       "format\nx 1 2\ny 3 3\nz 4 5\nmissing\ny 9\nz 77\n",
       {{"x", ""}, {"x", "z"}},
       {"y in 1,3-4 or MISSING(z)", "not x < 3"},
       false,
       "10112\n 2312\n05277\n052  \n07912\n  112\n-5412\n08412\n99312\n",
       {{{{5, 0, 2, 2000}, {8, 0, 1, 1000}, {10, 0, 1, 1000}, {99, 0, 1, 1000}}, 5, 1, 3},
        {{{8, 12, 1, 1000}, {10, 12, 1, 1000}, {99, 12, 1, 1000}}, 3, 3, 3}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TabulationSettings settings = settings_without_data(c.parameters);
    std::vector<TableRequest> requests;
    for (const auto& [row, column] : c.tables)
      requests.push_back(make_table_request(
          settings, find_variable(settings, row),
          column.empty() ? std::nullopt : std::optional<int>(find_variable(settings, column)),
          c.weighted));
    const Condition conditions = condition_of(settings, c.conditions);
    ScanOptions serial;
    serial.threads = 1;
    const std::vector<CodeTable> tables = count_on(settings, requests, conditions, c.data, serial);
    ASSERT_EQ(tables.size(), c.want.size());
    for (size_t t = 0; t < tables.size(); ++t) {
      EXPECT_EQ(counted_of(tables[t]), c.want[t]) << "table " << t;
      EXPECT_EQ(tables[t].records, tables[t].counted + tables[t].missing + tables[t].filtered);
    }
    for (const int threads : {2, 3, 5}) {
      for (const size_t block : {size_t{1}, size_t{3}, size_t{64}}) {
        ScanOptions parallel;
        parallel.threads = threads;
        parallel.min_range_bytes = 1;
        parallel.block_size = block;
        const std::vector<CodeTable> again =
            count_on(settings, requests, conditions, c.data, parallel);
        for (size_t t = 0; t < tables.size(); ++t)
          EXPECT_EQ(counted_of(again[t]), counted_of(tables[t])) << threads << " " << block;
      }
    }
    // Counted for the classic reports alone, the codes in their range count the same, the
    // others together, and the accounting is the same.
    for (const ScanOptions& options : {serial, ScanOptions{}}) {
      ScratchFile file(c.data);
      DataSource source = file.source();
      CountPlan plan;
      plan.tables = requests;
      plan.condition = conditions;
      plan.classic_codes_only = true;
      const RunCounts classic = count_run(plan, settings, &source, options);
      close_source(&source);
      for (size_t t = 0; t < tables.size(); ++t) {
        const bool two_way = requests[t].column.has_value();
        const int limit = two_way ? kTwoWayCodes : kOneWayCodes;
        std::vector<std::vector<int64_t>> want, got;
        int64_t outside = 0;
        for (const auto& cell : counted_of(tables[t]).cells)
          if (cell[0] >= 0 && cell[0] < limit && cell[1] >= 0 && cell[1] < limit)
            want.push_back({cell[0], cell[1], cell[2]});
          else
            outside += cell[2];
        for (const CellTally& cell : classic.tables[t].cells) {
          if (!got.empty() && got.back()[0] == cell.row && got.back()[1] == cell.column)
            got.back()[2] += cell.cases;
          else
            got.push_back({cell.row, cell.column, cell.cases});
        }
        EXPECT_EQ(got, want) << "table " << t;
        EXPECT_EQ(classic.tables[t].outside, outside) << "table " << t;
        EXPECT_EQ(classic.tables[t].missing, tables[t].missing) << "table " << t;
        EXPECT_EQ(classic.tables[t].filtered, tables[t].filtered) << "table " << t;
      }
    }
  }
}

TEST(CountCodeTables, WholeLinesAreRecordsOfAnyLengthWithCodesOf64Bits) {
  // Lines of 411 characters: a code in column 1, another past column 256, a wide one at the
  // end; a short line whose wide field lies past its end; a line feed alone.
  const TabulationSettings settings = settings_without_data(
      "format\na 1 1\nb 402 402\nc 404 411\nmissing\nc 96958\nc 4294967295\n");
  const auto line = [](char a, char b, const std::string& c) {
    std::string text(411, 'x');
    text[0] = a;
    text[401] = b;
    text[402] = ' ';
    text.replace(403, 8, c);
    return text;
  };
  std::string data;
  for (int i = 0; i < 300; ++i) data += line('1', static_cast<char>('0' + i % 3), "   96958") + "\n";
  data += line('2', '7', "  -32769") + "\r\n";
  data += line('2', '7', "      -1") + "\n";
  data += line('2', '8', "        ") + "\n";   // blank: missing
  data += line('2', '8', "   31422") + "\n";   // 96958 reduced to 16 bits: not missing
  data += line('3', '9', "99999999") + "\n";
  data += "3" + std::string(300, 'y') + "\n";   // b and c past the line's end: missing
  data += "\n";
  data += line('4', '1', "   65535");           // the last line, without a line feed
  const int a = find_variable(settings, "a"), b = find_variable(settings, "b"),
            c = find_variable(settings, "c");
  const std::vector<TableRequest> requests = {make_table_request(settings, a, b, false),
                                              make_table_request(settings, c, std::nullopt, false),
                                              make_table_request(settings, c, a, false)};
  const std::vector<Counted> want = {
      {{{1, 0, 100, 100000}, {1, 1, 100, 100000}, {1, 2, 100, 100000}, {2, 7, 2, 2000},
        {2, 8, 2, 2000}, {3, 9, 1, 1000}, {4, 1, 1, 1000}},
       306, 2, 0},
      {{{-32769, 0, 1, 1000}, {-1, 0, 1, 1000}, {31422, 0, 1, 1000}, {65535, 0, 1, 1000},
        {99999999, 0, 1, 1000}},
       5, 303, 0},
      {{{-32769, 2, 1, 1000}, {-1, 2, 1, 1000}, {31422, 2, 1, 1000}, {65535, 4, 1, 1000},
        {99999999, 3, 1, 1000}},
       5, 303, 0},
  };
  for (const int threads : {1, 2, 5}) {
    for (const size_t block : {size_t{64}, size_t{409}, size_t{4096}, kDefaultBlockSize}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, blocks of " + std::to_string(block));
      ScanOptions options;
      options.threads = threads;
      options.min_range_bytes = 1;
      options.block_size = block;
      options.whole_lines = true;
      const std::vector<CodeTable> tables = count_on(settings, requests, {}, data, options);
      for (size_t t = 0; t < tables.size(); ++t) {
        EXPECT_EQ(counted_of(tables[t]), want[t]) << "table " << t;
        EXPECT_EQ(tables[t].records, 308);
      }
    }
  }
  // A field too wide for a 64-bit code is an error for a table and for a condition.
  const TabulationSettings wide = settings_without_data("format\nn 1 19\nm 1 18\n");
  ScanOptions options;
  options.whole_lines = true;
  for (const bool as_condition : {false, true}) {
    const int table_variable = find_variable(wide, as_condition ? "m" : "n");
    const Condition conditions =
        condition_of(wide, as_condition ? std::vector<std::string>{"n = 1"} : std::vector<std::string>{});
    try {
      count_on(wide, {make_table_request(wide, table_variable, std::nullopt, false)}, conditions,
               "1\n", options);
      ADD_FAILURE() << "no error";
    } catch (const FatalError& error) {
      EXPECT_EQ(error.line, "the variable 'n' is 19 columns wide; a code has at most 18 digits");
    }
  }
  // Read as the classic reports read it, the same field is cut to 16 bits.
  EXPECT_EQ(count_on(wide, {make_table_request(wide, find_variable(wide, "n"), std::nullopt,
                                               false)},
                     {}, "   96958\n", ScanOptions{})[0]
                .rows[0]
                .code,
            31422);
}

TEST(CountCodeTables, CountsNothingPastACtrlZThoughLaterRangesFilledTheirMaps) {
  // Thousands of distinct wide cells after the Ctrl-Z: the ranges there empty their maps into
  // the run's before the scan knows that the data has ended.
  const TabulationSettings settings = settings_without_data("format\na 1 5\nb 6 10\n");
  std::string data;
  for (int i = 0; i < 100; ++i) data += "    1    2\n";
  data += "\x1a\n";
  for (int i = 0; i < 30000; ++i) {
    const std::string code = std::to_string(10000 + i % 20000);
    data += code + code + "\n";
  }
  const std::vector<TableRequest> requests = {
      make_table_request(settings, 0, std::optional<int>(1), false)};
  const CodeCountBudget small{1, 1};  // the least: maps emptied at 1023 entries
  for (const int threads : {1, 4, 7}) {
    SCOPED_TRACE(threads);
    ScanOptions options;
    options.threads = threads;
    options.min_range_bytes = 1;
    const std::vector<CodeTable> tables = count_on(settings, requests, {}, data, options, small);
    EXPECT_EQ(tables[0].records, 100);
    EXPECT_EQ(counted_of(tables[0]), (Counted{{{1, 2, 100, 100000}}, 100, 0, 0}));
  }
  // Without the Ctrl-Z, every one of them counts, on every thread count alike.
  data[data.find('\x1a')] = ' ';
  std::vector<Counted> seen;
  for (const int threads : {1, 4, 7}) {
    ScanOptions options;
    options.threads = threads;
    options.min_range_bytes = 1;
    seen.push_back(counted_of(count_on(settings, requests, {}, data, options, small)[0]));
  }
  seen.push_back(counted_of(count_on(settings, requests, {}, data, ScanOptions())[0]));
  EXPECT_EQ(seen[0].counted, 30101);
  EXPECT_EQ(seen[0].cells.size(), 20002u);
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
  EXPECT_EQ(seen[3], seen[0]);
}

// A dense count is kept in 16 bits and carries past them: a cell of 200000 cases counts them
// all, in one range and added up over several, with and without weights of a field.
TEST(CountCodeTables, CountsPast16BitsInOneRangeAndOverSeveral) {
  const TabulationSettings settings = settings_without_data("format\na 1 1\nb 2 2\nw 3 4\n");
  std::string data;
  for (int i = 0; i < 200000; ++i) data += i % 4 == 0 ? "1225\n" : "1201\n";
  data += "2101\n";
  const std::vector<TableRequest> requests = {
      make_table_request(settings, 0, std::optional<int>(1), false),
      make_table_request(settings, 0, std::nullopt, false)};
  WeightField field;
  field.first_column = 2;
  field.last_column = 3;
  field.decimals = 1;
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ScanOptions options;
    options.threads = threads;
    options.min_range_bytes = 1;
    options.block_size = 65536;
    ScratchFile file(data);
    DataSource source = file.source();
    CountPlan plan;
    plan.tables = requests;
    plan.weight_field = field;
    const RunCounts counts = count_run(plan, settings, &source, options);
    close_source(&source);
    const std::vector<CodeTable> tables = make_code_tables(requests, settings, counts, &field);
    ASSERT_EQ(tables[0].cells.size(), 2u);
    EXPECT_EQ(tables[0].cells[0].cases, 200000);
    EXPECT_EQ(decimal_text(exact_of(tables[0], tables[0].cells[0]), 1), "140000.0");  // 50000 x 2.5 + 150000 x 0.1
    EXPECT_EQ(tables[0].counted, 200001);
    EXPECT_EQ(tables[1].rows[0].cases, 200000);
    EXPECT_EQ(decimal_text(tables[1].exact_total, 1), "140000.1");
    RunCounts twice = counts;
    add_counts(&twice, counts);
    const std::vector<CodeTable> doubled = make_code_tables(requests, settings, twice, &field);
    EXPECT_EQ(doubled[0].cells[0].cases, 400000);
    EXPECT_EQ(decimal_text(doubled[1].exact_total, 1), "280000.2");
  }
}

// A cell of exactly 65536 cases has a dense count of 0 and a carry: it is a cell all the same,
// whether it carried while a range was counted or when the ranges were added.
TEST(CountCodeTables, CountsACellOfExactly65536Cases) {
  const TabulationSettings settings = settings_without_data("format\na 1 1\nb 2 2\n");
  std::string data;
  for (int i = 0; i < 65536; ++i) data += "34\n";
  data += "39\n";
  const std::vector<TableRequest> requests = {
      make_table_request(settings, 0, std::optional<int>(1), false),
      make_table_request(settings, 1, std::nullopt, false)};
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ScanOptions options;
    options.threads = threads;
    options.min_range_bytes = 1;
    const std::vector<CodeTable> tables = count_on(settings, requests, {}, data, options);
    EXPECT_EQ(counted_of(tables[0]),
              (Counted{{{3, 4, 65536, 65536000}, {3, 9, 1, 1000}}, 65537, 0, 0}));
    EXPECT_EQ(counted_of(tables[1]),
              (Counted{{{4, 0, 65536, 65536000}, {9, 0, 1, 1000}}, 65537, 0, 0}));
  }
}

// The ranges' dense counts are added a slice at a time side by side: cells in every slice, and
// cells whose ranges each hold fewer than 65536 cases and whose sum carries past 16 bits.
TEST(CountCodeTables, AddsRangesSliceBySliceAsOneRangeCounts) {
  const TabulationSettings settings = settings_without_data("format\na 1 3\nb 4 5\n");
  std::string data;
  char line[8];
  std::map<std::pair<int, int>, int64_t> want;
  for (int i = 0; i < 300000; ++i) {
    const int row = i % 3 == 0 ? 5 : i % 3 == 1 ? 900 : i / 3 % 1000;
    const int column = i % 3 == 2 ? i % 97 : row == 5 ? 7 : 50;
    std::snprintf(line, sizeof line, "%3d%2d\n", row, column);
    data += line;
    ++want[{row, column}];
  }
  ASSERT_GT((want[{5, 7}]), 65536);
  ASSERT_GT((want[{900, 50}]), 65536);
  const std::vector<TableRequest> requests = {
      make_table_request(settings, 0, std::optional<int>(1), false)};
  std::vector<Counted> seen;
  for (const int threads : {1, 2, 7, 12}) {
    ScanOptions options;
    options.threads = threads;
    options.min_range_bytes = 1;
    seen.push_back(counted_of(count_on(settings, requests, {}, data, options)[0]));
  }
  Counted expected{{}, 300000, 0, 0};
  for (const auto& [cell, cases] : want)
    expected.cells.push_back({cell.first, cell.second, cases, cases * 1000});
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], expected) << "run " << k;
}

// The cases outside windows too small for a table of few enough codes are counted in dense
// counts that all the ranges share (or in the maps, with no room for those): every scan path
// counts alike, weighted by the weights section or not, and nothing past a Ctrl-Z counts even
// where the ranges after it added to the shared counts.
TEST(CountCodeTables, CountsOutsideTheWindowsInSharedCountsAlikeOnEveryPath) {
  const TabulationSettings settings =
      settings_without_data("format\nr 1 3\nc 4 5\nw 6 6\nweights\nw 1 2.0\nw 2 0.5\n");
  std::string data;
  char line[16];
  std::map<std::pair<int, int>, int64_t> cases, weighted;  // weighted x 1000
  uint32_t random = 777;
  for (int i = 0; i < 30000; ++i) {
    random = random * 1103515245 + 12345;
    const int pick = static_cast<int>(random >> 16 & 1023);
    // Codes spread over every row, a few columns, and the ends of both fields.
    const int row = pick == 0 ? -99 : pick == 1 ? 999 : pick % 997;
    const int column = pick == 2 ? -9 : pick == 3 ? 99 : 10 + pick % 3;
    const int w = i % 3;
    std::snprintf(line, sizeof line, "%3d%2d%d\n", row, column, w);
    data += line;
    ++cases[{row, column}];
    weighted[{row, column}] += w == 1 ? 2000 : w == 2 ? 500 : 1000;
  }
  const std::vector<TableRequest> requests = {
      make_table_request(settings, 0, std::optional<int>(1), true),
      make_table_request(settings, 0, std::optional<int>(1), false)};
  Counted by_weight{{}, 30000, 0, 0}, by_cases{{}, 30000, 0, 0};
  for (const auto& [cell, n] : cases) {
    by_weight.cells.push_back({cell.first, cell.second, n, weighted[cell]});
    by_cases.cells.push_back({cell.first, cell.second, n, n * 1000});
  }
  // A few cases before a Ctrl-Z, then the data above: nothing after it counts.
  const std::string cut = "  5 7" "1\n  5 71\n\x1a\n" + data;
  for (const int64_t shared_bytes : {int64_t{0}, CodeCountBudget().shared_bytes}) {
    CodeCountBudget small;
    small.dense_bytes = 1;  // the fewest dense counts a table may have
    small.sparse_bytes = 1;
    small.shared_bytes = shared_bytes;
    for (const auto& [threads, min_range] :
         {std::pair{1, int64_t{8} << 20}, std::pair{1, int64_t{1}}, std::pair{4, int64_t{1}},
          std::pair{7, int64_t{1}}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, ranges from " << min_range
                                      << ", shared bytes " << shared_bytes);
      ScanOptions options;
      options.threads = threads;
      options.min_range_bytes = min_range;
      const std::vector<CodeTable> tables =
          count_on(settings, requests, {}, data, options, small);
      EXPECT_EQ(counted_of(tables[0]), by_weight);
      EXPECT_EQ(counted_of(tables[1]), by_cases);
      const std::vector<CodeTable> before = count_on(settings, requests, {}, cut, options, small);
      EXPECT_EQ(counted_of(before[1]), (Counted{{{5, 7, 2, 2000}}, 2, 0, 0}));
    }
  }
}

// Windows too small for a table's codes are placed by a sample of the data where the sample
// met them; the cases outside them are counted in the maps. Every placement counts alike:
// none (one range, no sample), a sample of the file as one range, and of four ranges.
TEST(CountCodeTables, CountsAlikeWhereverASampleOfTheDataPlacesTheWindows) {
  const TabulationSettings settings =
      settings_without_data("format\nr 1 4\nc 5 7\nw 8 8\nweights\nw 1 2.0\nw 2 0.5\n");
  std::string data;
  char line[16];
  std::map<std::pair<int, int>, int64_t> cases, weighted;  // weighted x 1000
  std::map<int, int64_t> row_cases;
  uint32_t random = 12345;
  for (int i = 0; i < 40000; ++i) {
    random = random * 1103515245 + 12345;
    const int pick = static_cast<int>(random >> 16 & 1023);
    // Mostly a cluster of codes away from 0, and a few far from it on either side.
    const int row = pick == 0 ? -999 : pick == 1 ? 9999 : pick == 2 ? 17 : 5000 + pick % 300;
    const int column = pick == 3 ? -99 : pick == 4 ? 999 : pick == 5 ? 0 : 100 + pick % 40;
    const int w = i % 3;
    std::snprintf(line, sizeof line, "%4d%3d%d\n", row, column, w);
    data += line;
    ++cases[{row, column}];
    weighted[{row, column}] += w == 1 ? 2000 : w == 2 ? 500 : 1000;
    ++row_cases[row];
  }
  const std::vector<TableRequest> requests = {
      make_table_request(settings, 0, std::optional<int>(1), true),
      make_table_request(settings, 0, std::nullopt, false)};
  Counted two_way{{}, 40000, 0, 0}, one_way{{}, 40000, 0, 0};
  for (const auto& [cell, n] : cases)
    two_way.cells.push_back({cell.first, cell.second, n, weighted[cell]});
  for (const auto& [row, n] : row_cases) one_way.cells.push_back({row, 0, n, n * 1000});
  CodeCountBudget small;
  small.dense_bytes = 1;  // the fewest dense counts a table may have
  small.sparse_bytes = 1;
  for (const auto& [threads, min_range] : {std::pair{1, int64_t{8} << 20}, std::pair{1, int64_t{1}},
                                            std::pair{4, int64_t{1}}}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, ranges from " << min_range);
    ScanOptions options;
    options.threads = threads;
    options.min_range_bytes = min_range;
    const std::vector<CodeTable> tables = count_on(settings, requests, {}, data, options, small);
    EXPECT_EQ(counted_of(tables[0]), two_way);
    EXPECT_EQ(counted_of(tables[1]), one_way);
  }
}

// Compressed data counted side by side, each decoding thread into a tally of its own whose
// maps are emptied into the run's as they fill (a budget of the least): the counts of the
// plain text on one thread, also with a Ctrl-Z in a middle piece (then counted again on one
// thread, after the tallies of the pieces emptied maps that are not to count).
TEST(CountCodeTables, CountsCompressedDataSideBySideAsThePlainText) {
  const TabulationSettings settings = settings_without_data("format\nr 1 4\nc 5 7\n");
  std::string data;
  char line[16];
  uint32_t random = 777;
  for (int i = 0; i < 60000; ++i) {
    random = random * 1103515245 + 12345;
    std::snprintf(line, sizeof line, "%4d%3d\n", static_cast<int>(random >> 8 & 8191) - 999,
                  static_cast<int>(random >> 21 & 511) - 99);
    data += line;
  }
  const std::vector<TableRequest> requests = {
      make_table_request(settings, 0, std::optional<int>(1), false),
      make_table_request(settings, 1, std::nullopt, false)};
  CodeCountBudget small;
  small.dense_bytes = 1;
  small.sparse_bytes = 1;
  ScanOptions serial;
  serial.threads = 1;
  for (const bool ctrl_z : {false, true}) {
    const size_t middle = data.size() / 2 / 8 * 8;  // a line's start
    const std::string text =
        ctrl_z ? data.substr(0, middle) + '\x1a' + data.substr(middle) : data;
    const std::vector<CodeTable> want = count_on(settings, requests, {}, text, serial, small);
    std::string frames;
    for (size_t at = 0; at < text.size(); at += 30000) frames += zstd(text.substr(at, 30000));
    for (const std::string& bytes : {bgzf(text), frames}) {
      for (const int threads : {2, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads" << (ctrl_z ? ", a Ctrl-Z" : ""));
        ScratchFile file(bytes);
        DataSource source = file.source();
        detect_compression(&source);
        decode_on_threads(&source, threads, 1);
        CountPlan plan;
        plan.tables = requests;
        plan.budget = small;
        ScanOptions options;
        options.threads = threads;
        const std::vector<CodeTable> tables =
            make_code_tables(requests, settings, count_run(plan, settings, &source, options));
        close_source(&source);
        ASSERT_EQ(tables.size(), want.size());
        for (size_t t = 0; t < tables.size(); ++t) {
          EXPECT_EQ(counted_of(tables[t]), counted_of(want[t])) << "table " << t;
          EXPECT_EQ(tables[t].records, want[t].records);
        }
      }
    }
  }
}

}  // namespace
}  // namespace keldo
