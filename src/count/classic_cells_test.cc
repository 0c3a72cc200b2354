/*
 * Checks that a table counted alone in classic mode gives the same counts as when it is counted
 * together with seven others. Random records are generated once, and every scan reads them from a
 * fresh source. For each combination of if line and weighting, one single-threaded pass over all
 * eight tables gives the reference. Each table is then counted alone under several thread and
 * block settings and compared with its entry there.
 */
#include "count.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"
#include "tables.h"
#include "test_support.h"

namespace keldo {
namespace {

// A table counted alone for the classic reports (by the counter of one table, or, for fields of
// one or two columns, by the places its characters look up) counts what it counts beside
// another table, by the batched counter, on every scan path: blank, declared missing, negative
// and out-of-range codes, and records too short for a field.
TEST(ClassicCounts, ATableAloneCountsAsItDoesBesideOthersOnEveryScanPath) {
  const std::string parameters =
      "format\na 1 2\nb 3 3\nc 5 6\nd 4 6\nw 7 7\nmissing\na 99\nb 9\nweights\nw 1 2\n";
  const TabulationSettings unfiltered = settings_without_data(parameters);
  const TabulationSettings settings = settings_without_data(parameters + "if b <> 3\n");
  std::mt19937 random(30);
  // Digits fill 22 of the 28 places, so most fields hold numbers; the size less one leaves out the
  // terminating NUL.
  const char kChars[] = "0123456789012345678901   -+x";
  std::string data;
  for (int i = 0; i < 3000; ++i) {
    // About one record in ten has 0 to 6 characters, which always cuts off w in column 7 and may
    // leave the line empty.
    const int length = random() % 10 == 0 ? static_cast<int>(random() % 7) : 7;
    for (int k = 0; k < length; ++k) data += kChars[random() % (sizeof kChars - 1)];
    if (random() % 50 == 0) data += '\r';
    data += '\n';
  }
  data += "1";  // a last record without its line feed
  const int a = find_variable(settings, "a"), b = find_variable(settings, "b"),
            c = find_variable(settings, "c"), d = find_variable(settings, "d");
  // A column of -1 means a one-way table. With the if line on b, these pairs put the tested
  // variable in the row, in the column and in neither; d is three columns wide, unlike the others.
  const std::pair<int, int> kTables[] = {{a, -1}, {b, -1}, {a, b},  {b, a},
                                         {c, a},  {a, c},  {d, -1}, {b, d}};
  for (const TabulationSettings* rules : {&unfiltered, &settings}) {
    for (const bool weighted : {false, true}) {
      std::vector<TableRequest> requests;
      for (const auto& [row, column] : kTables)
        requests.push_back(make_table_request(
            *rules, row, column < 0 ? std::nullopt : std::optional<int>(column), weighted));
      const auto classic = [&](const std::vector<TableRequest>& tables,
                               const ScanOptions& options) {
        ScratchFile file(data);
        DataSource source = file.source();
        CountPlan plan;
        plan.tables = tables;
        // counts_classic_codes requires this flag.
        plan.classic_codes_only = true;
        RunCounts counts = count_run(plan, *rules, &source, options);
        close_source(&source);
        return counts;
      };
      ScanOptions serial;
      serial.threads = 1;
      // More than one table sends count_classic_codes to count_batched.
      const RunCounts together = classic(requests, serial);
      ScanOptions small;
      small.threads = 3;
      // Lets even this small file be split among threads.
      small.min_range_bytes = 1;
      for (const ScanOptions& options : {serial, small, ScanOptions{}}) {
        // A full record takes 8 bytes with its line feed, so blocks of 5 make records straddle
        // block ends.
        for (const size_t block : {size_t{5}, size_t{64}, kDefaultBlockSize}) {
          ScanOptions scan = options;
          scan.block_size = block;
          for (size_t t = 0; t < requests.size(); ++t) {
            SCOPED_TRACE("table " + std::to_string(t) + (weighted ? ", weighted" : "") +
                         (rules == &settings ? ", filtered" : "") + ", " +
                         std::to_string(scan.threads) + " threads, block " + std::to_string(block));
            const RunCounts alone = classic({requests[t]}, scan);
            ASSERT_EQ(alone.tables.size(), 1u);
            const TableCounts& got = alone.tables[0];
            const TableCounts& want = together.tables[t];
            EXPECT_EQ(got.missing, want.missing);
            EXPECT_EQ(got.filtered, want.filtered);
            EXPECT_EQ(got.outside, want.outside);
            // table_counts_of lists only nonzero cells, ordered by row, column and slot, so equal
            // counts match position by position.
            ASSERT_EQ(got.cells.size(), want.cells.size());
            for (size_t k = 0; k < got.cells.size(); ++k) {
              EXPECT_EQ(got.cells[k].row, want.cells[k].row);
              EXPECT_EQ(got.cells[k].column, want.cells[k].column);
              EXPECT_EQ(got.cells[k].slot, want.cells[k].slot);
              EXPECT_EQ(got.cells[k].cases, want.cells[k].cases);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace keldo
