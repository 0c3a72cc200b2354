#include "hierarchy.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fatal.h"
#include "scan.h"
#include "test_support.h"

namespace keldo {
namespace {

// Households (H), families (F) and persons (P), the type in column 1; households read 12
// columns, families 4, persons 8.
RecordTypes three_types() {
  RecordTypes types;
  types.first_column = 0;
  types.last_column = 0;
  types.string_codes = true;
  types.types = {{"H", 0, 12}, {"F", 0, 4}, {"P", 0, 8}};
  return types;
}

std::string padded(const std::string& text, int length) {
  std::string out = text.substr(0, static_cast<size_t>(length));
  out.resize(static_cast<size_t>(length), ' ');
  return out;
}

// The composite records of `text` worked out apart: each line of the unit's type, then the
// current line of each type above it, each cut or padded to its type's length.
Records composites(const std::string& text, const RecordTypes& types, int unit, int64_t* other) {
  Records out;
  std::vector<std::string> current(types.types.size());
  *other = 0;
  std::string line;
  const auto take = [&] {
    int type = -1;
    for (size_t t = 0; t < types.types.size(); ++t)
      if (!line.empty() && line.substr(0, 1) == types.types[t].code) type = static_cast<int>(t);
    if (type < 0) {
      ++*other;
    } else if (type == unit) {
      std::string record = unit == 0 ? line : padded(line, types.types[unit].length);
      for (int t = unit - 1; t >= 0 && unit > 0; --t)
        record += padded(current[static_cast<size_t>(t)],
                         types.types[static_cast<size_t>(t)].length);
      out.push_back(record);
    } else if (type < unit) {
      current[static_cast<size_t>(type)] = line;
      for (int below = type + 1; below < unit; ++below) current[static_cast<size_t>(below)].clear();
    }
    line.clear();
  };
  for (const char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      take();
      continue;
    }
    line += c;
  }
  if (!line.empty()) take();
  return out;
}

// A random file of the three types: a household with no family, a family with no person, lines
// of unknown types, lines longer and shorter than their type's, now and then CR LF.
std::string random_file(std::mt19937* random) {
  std::string text;
  const auto pick = [&](int n) { return static_cast<int>((*random)() % static_cast<unsigned>(n)); };
  const char* end = pick(3) == 0 ? "\r\n" : "\n";
  // Appended a piece at a time: g++ 12 warns falsely of overlapping copies in a chain of +.
  const auto line = [&](char type, int number, char filler, int fill) {
    text.push_back(type);
    text.append(std::to_string(number)).append(static_cast<size_t>(fill), filler).append(end);
  };
  for (int h = 0, households = 1 + pick(30); h < households; ++h) {
    line('H', 100000 + h, 'h', pick(20));
    for (int f = 0, families = pick(3); f < families; ++f) {
      line('F', f, 'f', pick(6));
      for (int p = 0, persons = pick(4); p < persons; ++p) {
        line('P', 1000 + pick(9000), 'p', pick(9));
        if (pick(10) == 0) text.append("Xjunk").append(end);
      }
    }
  }
  if (pick(4) == 0) text.resize(text.size() - std::string(end).size());
  return text;
}

TEST(RecordTypes, TellTheTypeOfARecordByItsField) {
  RecordTypes text;
  text.first_column = 1;
  text.last_column = 3;
  text.string_codes = true;
  text.types = {{"H", 0, 1}, {"PE", 0, 1}};
  RecordTypes number = text;
  number.string_codes = false;
  number.types = {{"1", 1, 1}, {"-20", -20, 1}};
  const struct {
    const RecordTypes* types;
    std::string record;
    int want;
  } cases[] = {
      {&text, "xH  rest", 0},  {&text, "x  H", 0},   {&text, "x PE ", 1}, {&text, "xh", -1},
      {&text, "xPEX", -1},     {&text, "x", -1},     {&text, "", -1},     {&number, "x001", 0},
      {&number, "x  1", 0},    {&number, "x-20", 1}, {&number, "x+1", 0}, {&number, "x1a", -1},
      {&number, "x   ", -1},   {&number, "x2", -1},  {&number, "x -", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(record_type_of(*c.types, c.record.data(), static_cast<int>(c.record.size())), c.want)
        << "'" << c.record << "'";
}

TEST(HierarchyScan, PlacesEachTypeAfterTheUnitsRecord) {
  const HierarchyScan persons = make_hierarchy_scan(three_types(), 2);
  EXPECT_EQ(persons.offsets, (std::vector<int>{12, 8, 0}));
  EXPECT_EQ(persons.width, 24);
  const HierarchyScan households = make_hierarchy_scan(three_types(), 0);
  EXPECT_EQ(households.offsets, (std::vector<int>{0}));
  EXPECT_EQ(households.width, 12);
  // Told by the byte of their one column: a blank is no type.
  EXPECT_EQ(households.type_of_byte[static_cast<unsigned char>('F')], 1);
  EXPECT_EQ(households.type_of_byte[static_cast<unsigned char>(' ')], -1);
  RecordTypes wide = three_types();
  wide.last_column = 1;
  EXPECT_FALSE(make_hierarchy_scan(wide, 0).by_byte);
}

// Every way of scanning a file (a stream, the ranges of 1 to 16 threads in several block sizes,
// and two parts split at every line) gives the composite records worked out apart, once each,
// in file order, and the same count of records of other types.
TEST(HierarchyScan, EveryRangeAndThreadCountGivesEachRecordOnce) {
  std::mt19937 random(27);
  for (int round = 0; round < 12; ++round) {
    const std::string text = random_file(&random);
    const ScratchFile file(text);
    for (const int unit : {0, 1, 2}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", unit " + std::to_string(unit));
      int64_t other = 0;
      const Records want = composites(text, three_types(), unit, &other);
      HierarchyScan hierarchy = make_hierarchy_scan(three_types(), unit);
      ASSERT_TRUE(hierarchy.by_byte);
      // Every other round, the types told by their field's text rather than its byte.
      hierarchy.by_byte = round % 2 == 0;
      for (const int threads : {1, 2, 3, 7, 16}) {
        for (const size_t block_size : {size_t{5}, size_t{64}, size_t{4096}}) {
          ScanOptions options;
          options.threads = threads;
          // Three threads take five ranges each, as they free up.
          options.ranges_per_thread = threads == 3 ? 5 : 1;
          options.min_range_bytes = 1;
          options.block_size = block_size;
          options.whole_lines = true;
          options.hierarchy = &hierarchy;
          DataSource source = file.source();
          RecordList merged;
          scan_source(&source, options, collect_into, &merged);
          EXPECT_EQ(merged.records, want) << threads << " threads, blocks of " << block_size;
          EXPECT_EQ(hierarchy.other_records, other);
        }
      }
      PipeFeed feed(text);
      DataSource stream = feed.source();
      ScanOptions options;
      options.whole_lines = true;
      options.hierarchy = &hierarchy;
      RecordList streamed;
      scan_source(&stream, options, collect_into, &streamed);
      EXPECT_EQ(streamed.records, want) << "a stream";
      EXPECT_EQ(hierarchy.other_records, other);
      // Two parts, split at each byte that begins a line and just after it.
      if (round % 4 != 0) continue;
      for (size_t at = 0; at <= text.size(); ++at) {
        if (at > 1 && text[at - 1] != '\n' && text[at - 2] != '\n') continue;
        RecordList parts;
        int64_t others = 0;
        for (const ScanRange part : {ScanRange{0, static_cast<int64_t>(at)},
                                     ScanRange{static_cast<int64_t>(at), INT64_MAX}}) {
          options.part = part;
          options.threads = 3;
          options.min_range_bytes = 1;
          DataSource source = file.source();
          RecordList list;
          scan_source(&source, options, collect_into, &list);
          add_tally(&parts, list);
          others += hierarchy.other_records;
        }
        EXPECT_EQ(parts.records, want) << "parts split at " << at;
        EXPECT_EQ(others, other) << "parts split at " << at;
      }
    }
  }
}

TEST(HierarchyScan, ARecordBelowTheTopBeforeAnyHouseholdIsAnErrorOfItsLine) {
  for (const auto& [text, line] : std::vector<std::pair<std::string, long>>{
           {"P1234\nH100000\nP1\n", 1},
           {"Xjunk\r\nXmore\r\nF1\r\nH1\r\n", 3},
           // The first range holds no household: its end is finished all the same.
           {std::string(3000, 'X') + "\nP1\nH1\n", 2}}) {
    HierarchyScan hierarchy = make_hierarchy_scan(three_types(), 2);
    const ScratchFile file(text + std::string(5000, 'X') + "\n");
    for (const int threads : {1, 4}) {
      ScanOptions options;
      options.threads = threads;
      options.min_range_bytes = 1;
      options.whole_lines = true;
      options.hierarchy = &hierarchy;
      DataSource source = file.source();
      RecordList merged;
      const std::string type = text.substr(text.find_first_of("FP"), 1);
      SCOPED_TRACE(std::to_string(threads) + " threads, line " + std::to_string(line));
      ExpectFatal([&] { scan_source(&source, options, collect_into, &merged); },
                  "\nBAD DATA LINE " + std::to_string(line) + " -- KELDO ABORTING\n",
                  "data line " + std::to_string(line) + ": a record of type '" + type +
                      "' before any record of type 'H'");
    }
  }
}

}  // namespace
}  // namespace keldo
