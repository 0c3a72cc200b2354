/*
 * Tests partials, the JSON documents that hold one run's counts over a stream or a byte range of a
 * file, from writing to merging. The first tests write a sample document, read it back, and damage
 * its text to see which error read_partial gives. The next give merge_order and add_partial_counts
 * small documents built in memory that never pass through text. The last ones read a parameter
 * text into settings and check a partial's conditions, cells and weighting against them. Errors
 * arrive as FatalError, which most tests turn into a string, so that one comparison covers both
 * failure and success.
 */
#include "partial.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fatal.h"

namespace keldo {
namespace {

// The option-mode message of the FatalError that `call` throws, or "no error".
std::string message_of(const std::function<void()>& call) {
  try {
    // Only a FatalError is turned into text. Any other exception leaves this helper and fails the
    // test that called it.
    call();
  } catch (const FatalError& error) {
    return error.line;
  }
  return "no error";
}

// Fills a document with values at the edges of what the format must carry. Other tests edit its
// written text by exact pieces such as "missing": 3, [1, 2, 3, 1] or "end": 700, so a value
// changed here must be changed in those edits too.
PartialDocument sample_document() {
  PartialDocument document;
  document.keldo_version = "1.0.0";
  document.parameter_file = "study.par";
  std::string every_byte;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end. The text so holds the zero byte, control characters, quotes and the bytes above 0x7F,
  // each of which must survive the JSON.
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  document.parameter_text = "file x.dat\nformat\nage 1 2\n" + every_byte;
  // The first table has a row only, the second a column too, whose name holds a quote that the
  // writer must escape.
  document.tables = {{"AGE", std::nullopt, {}}, {"age", std::string("se\"x"), {}}};
  document.conditions = {"age >= 3"};
  document.weighted = true;
  document.settings = {{"tables", "age 1-2; age 1-2 by sex 3-3"}, {"labels", "none"}};
  // The name holds the byte 0xE9, which is not ASCII. The range is bytes 200 to 699 of a file of
  // 1000, as the end is exclusive; the edits to 1001 and to 100 put that end beyond the size and
  // before the beginning.
  document.data = {"dat\xe9.dat", true, 1000, 200, 700, true};
  TableCounts one_way;
  one_way.missing = 3;
  one_way.filtered = 4;
  // The counts of this table add up to exactly INT64_MAX: 3 missing, 4 filtered, 1 case and
  // INT64_MAX - 8 cases. One more would be refused, which is what the edit of the first cell's 1
  // to 10 relies on. The row -32768 is the lowest 16-bit code, and slot 10 is accepted where 11 is
  // refused.
  one_way.cells = {{-32768, 0, 0, 0, 1}, {5, 0, 10, 0, INT64_MAX - 8}};
  TableCounts two_way;
  two_way.invalid_weight = 2;
  // Cells must rise by row, then column, then slot: the first two differ only in their slot, and
  // the third has the highest 16-bit code as its column.
  two_way.cells = {{1, 2, 0, 0, 7}, {1, 2, 3, 0, 1}, {1, 32767, 0, 0, 9}};
  document.counts.tables = {one_way, two_way};
  return document;
}

// Compares member by member, so that a failure names the member that differs. The weight field,
// its decimals and scale, and the weights of the cells are not compared here;
// ReadsBackTheExactSumsOfAWeightField looks at those.
void expect_same(const PartialDocument& a, const PartialDocument& b) {
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.keldo_version, b.keldo_version);
  EXPECT_EQ(a.parameter_file, b.parameter_file);
  EXPECT_EQ(a.parameter_text, b.parameter_text);
  // The sizes are asserted, not just expected, because the loop indexes both vectors by the length
  // of the first. A failed assertion leaves only this helper, and the calling test goes on.
  ASSERT_EQ(a.tables.size(), b.tables.size());
  for (size_t i = 0; i < a.tables.size(); ++i) {
    EXPECT_EQ(a.tables[i].row, b.tables[i].row);
    EXPECT_EQ(a.tables[i].column, b.tables[i].column);
  }
  EXPECT_EQ(a.conditions, b.conditions);
  EXPECT_EQ(a.missing_values, b.missing_values);
  EXPECT_EQ(a.code_groups, b.code_groups);
  EXPECT_EQ(a.include_missing, b.include_missing);
  EXPECT_EQ(a.weighted, b.weighted);
  // Settings are compared as a set of pairs: the sample lists "tables" before "labels", and the
  // order may change on the way through the text. Copies are sorted because the documents are
  // const.
  CountingSettings sa = a.settings, sb = b.settings;
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(a.data.name, b.data.name);
  EXPECT_EQ(a.data.is_range, b.data.is_range);
  EXPECT_EQ(a.data.size, b.data.size);
  EXPECT_EQ(a.data.begin, b.data.begin);
  EXPECT_EQ(a.data.end, b.data.end);
  EXPECT_EQ(a.data.ended_at_ctrl_z, b.data.ended_at_ctrl_z);
  ASSERT_EQ(a.counts.tables.size(), b.counts.tables.size());
  for (size_t t = 0; t < a.counts.tables.size(); ++t) {
    const TableCounts& x = a.counts.tables[t];
    const TableCounts& y = b.counts.tables[t];
    EXPECT_EQ(x.missing, y.missing);
    EXPECT_EQ(x.filtered, y.filtered);
    EXPECT_EQ(x.invalid_weight, y.invalid_weight);
    ASSERT_EQ(x.cells.size(), y.cells.size());
    for (size_t i = 0; i < x.cells.size(); ++i) {
      EXPECT_EQ(x.cells[i].row, y.cells[i].row);
      EXPECT_EQ(x.cells[i].column, y.cells[i].column);
      EXPECT_EQ(x.cells[i].slot, y.cells[i].slot);
      EXPECT_EQ(x.cells[i].cases, y.cells[i].cases);
    }
  }
}

TEST(Partial, ReadsBackWhatItWroteByteForByte) {
  const PartialDocument document = sample_document();
  const std::string text = write_partial(document);
  // The characters are taken as unsigned char, since where plain char is signed a byte such as
  // 0xE9 would be negative and pass as less than 0x80.
  for (const unsigned char c : text) ASSERT_LT(c, 0x80) << "the document is ASCII";
  expect_same(read_partial(text, "p"), document);
  // A stream's document has no range members.
  PartialDocument stream = document;
  stream.data = {"-", false, 0, 0, 0, false};
  expect_same(read_partial(write_partial(stream), "p"), stream);
  // Missing values, groups and --include-missing, each alone and all together.
  PartialDocument missing = document, grouped = document, shown = document;
  missing.missing_values = {"age=9", "sex=0,7-8"};
  grouped.code_groups = {"age=0-17:Child,18-:Adult \"and\" over", "sex=1:m"};
  shown.include_missing = true;
  // Starts from the copy that already has the missing values, then adds the groups and the flag,
  // so this document has all three members at once.
  PartialDocument all = missing;
  all.code_groups = grouped.code_groups;
  all.include_missing = true;
  for (const PartialDocument* d : {&missing, &grouped, &shown, &all})
    expect_same(read_partial(write_partial(*d), "p"), *d);
}

TEST(Partial, ReadsBackTheExactSumsOfAWeightField) {
  PartialDocument document = sample_document();
  // The sample is weighted by the weights section; this document is weighted by a field instead,
  // so that flag is cleared before the field is named.
  document.weighted = false;
  document.weight_field = "perwt";
  document.weight_decimals = 2;
  document.counts.scale.places = 27;
  // This is 2^127 - 1, the largest signed 128-bit sum. The smallest, -2^127, is written as -most -
  // 1 because 2^127 itself does not fit and so cannot be negated.
  const WeightSum most = static_cast<WeightSum>((WeightUnits{1} << 127) - 1);
  document.counts.tables[0].cells[0].weight = -most - 1;
  document.counts.tables[0].cells[1].weight = most;
  // A small sum that occurs once in the text, so that the edits below can find it by its digits.
  document.counts.tables[1].cells[0].weight = -1250;
  const std::string text = write_partial(document);
  const PartialDocument back = read_partial(text, "p");
  ASSERT_EQ(back.weight_field, std::optional<std::string>("perwt"));
  EXPECT_EQ(back.weight_decimals, 2);
  EXPECT_EQ(back.counts.scale.places, 27);
  // The sums are compared by == inside EXPECT_TRUE, which needs no way to print a WeightSum.
  EXPECT_TRUE(back.counts.tables[0].cells[0].weight == -most - 1);
  EXPECT_TRUE(back.counts.tables[0].cells[1].weight == most);
  EXPECT_TRUE(back.counts.tables[1].cells[0].weight == -1250);
  // Writing the document again must give the same text, which also covers the members that are not
  // compared one by one above.
  EXPECT_EQ(write_partial(back), text);

  const std::string prefix = "partial 'p' cannot be read: ";
  // Sums stand in the text as quoted decimal strings, which is why the edits include the quotes.
  // The first replacement is 2^127, one past the largest sum. The last sets 1 place where the
  // field has 2 implied decimals, and the places may not be fewer than those.
  const struct {
    const char* name;
    std::string from, to, want;
  } kCases[] = {
      {"a sum past 128 bits", "\"-1250\"", "\"170141183460469231731687303715884105728\"",
       "a cell's weight is out of range"},
      {"a sum that is not a number", "\"-1250\"", "\"12.5\"",
       "a cell's weight is not a whole number of units"},
      {"a cell without its sum", ", \"-1250\"]", "]",
       "a cell is not an array of row, column, slot, cases and weight"},
      {"fewer places than the implied decimals", "\"places\": 27", "\"places\": 1",
       "weight_field.places is out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string edited_text = text;
    const size_t at = edited_text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    edited_text.replace(at, c.from.size(), c.to);
    // The edit leaves the old checksum in the text, so the checksum is passed over to let the
    // reader get as far as the edited member.
    EXPECT_EQ(message_of([&] { read_partial(edited_text, "p", /*check_sum=*/false); }),
              prefix + c.want);
  }
}

// A written document with `from` replaced by `to` once.
std::string edited(const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced, and the checksum is left as it was written. A caller
  // that wants an error other than the checksum error must therefore read the result with
  // check_sum false.
  std::string text = write_partial(sample_document());
  const size_t at = text.find(from);
  // This is EXPECT_NE because an ASSERT cannot be used in a function that returns a value. If
  // `from` is not in the text, the replace below then throws std::out_of_range and ends the test.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(Partial, ADamagedOrHostileDocumentIsAnErrorThatSaysWhy) {
  const std::string prefix = "partial 'p' cannot be read: ";
  const std::string good = write_partial(sample_document());
  // The rows that leave check_sum true fail before the checksum is compared: the text must parse,
  // be an object, and name format 1 first. The edited rows switch it off. Setting the slot of [1,
  // 2, 3, 1] to 0 repeats the key of the cell before it, so a duplicate counts as out of order.
  // Inserting {} into the counts makes 3 tables of counts for 2 tables.
  const struct {
    const char* name;
    std::string text;
    bool check_sum;
    std::string want;  // after the prefix
  } kCases[] = {
      {"empty", "", true, "it is not a JSON text: "},
      {"cut short", good.substr(0, good.size() / 2), true, "it is not a JSON text: "},
      {"not an object", "[1]", true, "it is not a JSON object"},
      {"no format", "{}", true, "it has no member 'keldo_partial': it is no partial"},
      {"a later format", "{\"keldo_partial\": 2}", true,
       "it is of format 2, and this keldo reads format 1"},
      {"a member missing", edited("\"weighting\"", "\"weighing\""), false,
       "it has no member 'weighting'"},
      {"a count below 0", edited("\"missing\": 3", "\"missing\": -3"), false,
       "missing is out of range"},
      {"a count past 2^63 - 1", edited("\"missing\": 3", "\"missing\": 9223372036854775808"),
       false, "missing is out of range"},
      {"a count that is a fraction", edited("\"missing\": 3", "\"missing\": 3.0"), false,
       "missing is not an integer"},
      {"a count too large for any number", edited("\"missing\": 3", "\"missing\": 1e999"), false,
       "it is not a JSON text: "},
      {"a code past 64 bits", edited("[1, 32767, 0, 9]", "[1, 9223372036854775808, 0, 9]"), false,
       "a cell's column is out of range"},
      {"a slot past the weighting codes", edited("[1, 2, 3, 1]", "[1, 2, 11, 1]"), false,
       "a cell's slot is out of range"},
      {"an empty cell", edited("[1, 2, 3, 1]", "[1, 2, 3, 0]"), false,
       "a cell's cases is out of range"},
      {"cells out of order", edited("[1, 2, 3, 1]", "[1, 2, 0, 1]"), false,
       "its cells are not in order"},
      {"a cell of three numbers", edited("[1, 2, 3, 1]", "[1, 2, 3]"), false,
       "a cell is not an array of row, column, slot and cases"},
      {"cells that add up past 2^63 - 1", edited("[-32768, 0, 0, 1]", "[-32768, 0, 0, 10]"),
       false, "its counts add up past 9223372036854775807"},
      {"a range past the file's end", edited("\"end\": 700", "\"end\": 1001"), false,
       "data.end is out of range"},
      {"a range that ends before it begins", edited("\"end\": 700", "\"end\": 100"), false,
       "data.end is out of range"},
      {"a character past U+00FF", edited("study.par", "study\\u0100par"), false,
       "parameter_file holds a character past U+00FF"},
      {"counts for fewer tables", edited("\"counts\": [\n{", "\"counts\": [{}, \n{"), false,
       "it has 3 tables of counts for 2 tables"},
      {"no table", edited("\"tables\": [[\"AGE\"], [\"age\", \"se\\\"x\"]]", "\"tables\": []"),
       false, "it has no table"},
      {"an odd weighting", edited("\"weighted\"", "\"yes\""), false,
       "weighting is neither 'weighted' nor 'unweighted'"},
      {"a type that is wrong", edited("\"range\": true", "\"range\": 1"), false,
       "data.range is not true or false"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = message_of([&] { read_partial(c.text, "p", c.check_sum); });
    // Asserted first, because the substr calls below start at the length of the prefix and would
    // throw on a shorter message.
    ASSERT_EQ(got.substr(0, prefix.size()), prefix) << got;
    // A wanted text that ends in ": " is followed by the JSON parser's own words, so only its
    // beginning is compared. The others must match to the end.
    if (c.want.ends_with(": "))
      EXPECT_EQ(got.substr(prefix.size(), c.want.size()), c.want) << got;
    else
      EXPECT_EQ(got.substr(prefix.size()), c.want);
  }
}

TEST(Partial, AChangedOrCutShortDocumentIsAChecksumErrorThatNamesIt) {
  const std::string good = write_partial(sample_document());
  const std::string want =
      "checksum error in partial 'second.partial': it was changed or cut short after it was "
      "written";
  // Apart from the two cut texts, these are still JSON and fail on the checksum alone. A blank
  // between tokens changes no value but still counts as a change. The text {"keldo_partial": 1}
  // lacks the other members too, yet the checksum is what is reported, so it is checked before
  // they are. The texts cut near the end are reported as cut short, where a text cut in half is
  // reported as not JSON.
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"a digit changed", edited("\"missing\": 3", "\"missing\": 4")},
      {"a blank added", edited("\"tables\": [", "\"tables\":  [")},
      {"a digit of the checksum changed", edited("\"checksum\": \"", "\"checksum\": \"0")},
      {"no checksum", "{\"keldo_partial\": 1}"},
      {"cut short in the checksum, no longer JSON", good.substr(0, good.size() - 6)},
      {"cut short after the checksum, no longer JSON", good.substr(0, good.size() - 2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] { read_partial(c.text, "second.partial"); }), want);
  }
  // Passed over, the change is read; a line feed at the end or none reads alike.
  try {
    read_partial(kCases[0].text, "second.partial");
  } catch (const FatalError& error) {
    // A FatalError carries two texts: `line`, which message_of returns, and `message`, in which
    // the partial's name is in upper case.
    EXPECT_EQ(error.message, "\nBAD PARTIAL SECOND.PARTIAL -- KELDO ABORTING\n");
  }
  // The count is lowered, not raised: the sample's first table already adds up to INT64_MAX, so 4
  // in place of 3 would be refused as an overflow even with the checksum passed over.
  const std::string changed = edited("\"missing\": 3", "\"missing\": 2");
  EXPECT_EQ(message_of([&] { read_partial(changed, "p", /*check_sum=*/false); }), "no error");
  EXPECT_EQ(message_of([&] { read_partial(good.substr(0, good.size() - 1), "p"); }), "no error");
}

// Builds the least that merging needs: settings, a range of d.dat with its end exclusive, and one
// table with one cell. The default size of 100 means that ranges must cover bytes 0 to 99 to be
// complete.
PartialDocument range_document(int64_t begin, int64_t end, int64_t size = 100) {
  PartialDocument document;
  document.settings = {{"tables", "a 1-1"}, {"if_line", "none"}};
  document.data = {"d.dat", true, size, begin, end, false};
  TableCounts counts;
  // The row code depends on where the range begins, so partials can hold different cells: 50 gives
  // 1 and 20 gives 6. The cast is needed because braces refuse to narrow an int64_t to an int16_t.
  counts.cells = {{static_cast<int16_t>(begin % 7), 0, 0, 0, 1}};
  document.counts.tables = {counts};
  return document;
}

TEST(MergeOrder, PutsTheRangesOfAFileInFileOrderAndNamesAGapOrAnOverlap) {
  // Ranges exclude their end, while messages name the last byte included: {0, 10} and {11, 100}
  // leave out byte 10 alone. Ranges sort by beginning and then by end, so the empty-range row
  // gives {0, 0}, {0, 100}, {40, 40}, {100, 100}, which is "0 1 3 2". The empty {40, 40} lies
  // within {0, 100} but holds no byte, so it is no overlap.
  const struct {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::string want;  // the order, or the message
  } kCases[] = {
      {"one range, the whole file", {{0, 100}}, "0"},
      {"given out of order", {{50, 100}, {0, 20}, {20, 50}}, "1 2 0"},
      {"empty ranges anywhere", {{0, 0}, {0, 100}, {100, 100}, {40, 40}}, "0 1 3 2"},
      {"a gap at the start", {{10, 100}}, "cannot merge: no partial holds bytes 0 to 9 of 'd.dat'"},
      {"a gap inside", {{0, 10}, {11, 100}},
       "cannot merge: no partial holds bytes 10 to 10 of 'd.dat'"},
      {"a gap at the end", {{0, 10}, {10, 99}},
       "cannot merge: no partial holds bytes 99 to 99 of 'd.dat'"},
      {"an overlap", {{0, 60}, {50, 100}},
       "cannot merge 'p0' and 'p1': both hold bytes 50 to 59 of 'd.dat'"},
      {"the same range twice", {{0, 100}, {0, 100}},
       "cannot merge 'p0' and 'p1': both hold bytes 0 to 99 of 'd.dat'"},
      {"a range inside another", {{0, 100}, {30, 40}},
       "cannot merge 'p0' and 'p1': both hold bytes 30 to 39 of 'd.dat'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<PartialDocument> documents;
    std::vector<CountingSettings> settings;
    std::vector<std::string> names;
    for (const auto& [begin, end] : c.ranges) {
      documents.push_back(range_document(begin, end));
      settings.push_back(documents.back().settings);
      // Names follow the position in the given list, p0, p1 and so on, so a message shows which
      // partials were meant.
      names.push_back(std::string("p").append(std::to_string(names.size())));
    }
    // Holds either the indices in merge order, parted by blanks, or the error text, so one
    // comparison serves both kinds of row.
    std::string got;
    try {
      for (const size_t i : merge_order(documents, settings, names))
        got.append(got.empty() ? "" : " ").append(std::to_string(i));
    } catch (const FatalError& error) {
      got = error.line;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(MergeOrder, KeepsStreamsInTheGivenOrderAndTheRangesOfEachFileApart) {
  // Each file here is covered completely by its own partials, so no gap is reported.
  std::vector<PartialDocument> documents = {range_document(0, 0), range_document(50, 100),
                                            range_document(0, 100, 100), range_document(0, 50),
                                            range_document(0, 7, 7)};
  documents[0].data = {"-", false, 0, 0, 0, false};   // a stream
  documents[2].data.name = "other.dat";                // another file of the same size
  documents[4].data.name = "d.dat";                    // d.dat of another size: another file
  std::vector<CountingSettings> settings(documents.size(), documents[0].settings);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  // A file's partials come together at the place of the first one given. Those of d.dat with 100
  // bytes are 1 and 3, so they stand where 1 stood, in range order as 3 and 1. The stream before
  // them and the two other files after them keep their places.
  EXPECT_EQ(merge_order(documents, settings, names), (std::vector<size_t>{0, 3, 1, 2, 4}));
}

TEST(MergeOrder, PartialsOfDifferentSettingsAreAnErrorNamingTheDifference) {
  // The two ranges fit together without a gap or an overlap, which leaves the settings as the only
  // reason to refuse. The message writes the name "if_line" with a blank for the underscore.
  std::vector<PartialDocument> documents = {range_document(0, 50), range_document(50, 100)};
  std::vector<CountingSettings> settings = {
      {{"tables", "a 1-1"}, {"if_line", "none"}},
      {{"tables", "a 1-1"}, {"if_line", "a 1-1 = 2"}},
  };
  EXPECT_EQ(message_of([&] { merge_order(documents, settings, {"p1", "p2"}); }),
            "cannot merge 'p1' and 'p2': they differ in their if line");
}

TEST(MergeOrder, NamesTheFirstSettingThatDiffersByItsOwnName) {
  // As the merge has them: sorted by name, so that "labels" comes before "tables".
  const CountingSettings base = {
      {"conditions", "none"}, {"if_line", "none"},     {"labels", "a 1-1: 1 yes"},
      {"missing_values", "none"}, {"tables", "a 1-1"}, {"weighting", "unweighted"}};
  // Returns a copy of the base settings with the given values replaced, or added where the name is
  // new. The base itself stays as it is for the next row.
  const auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
    CountingSettings out = base;
    for (const auto& [key, value] : changes) {
      bool found = false;
      for (auto& [name, words] : out)
        if (name == key) words = value, found = true;
      if (!found) out.emplace_back(key, value);
    }
    // An added name lands at the end, so sorting restores the name order that the settings are
    // expected to have.
    std::sort(out.begin(), out.end());
    return out;
  };
  // One change often brings others with it: other tables also mean other labels and missing
  // values. The message must name the setting behind them, not the first by name, so "tables" wins
  // over "labels" and so does "weighting". A name that the first partial lacks counts as a
  // difference too.
  const struct {
    const char* name;
    CountingSettings second;
    std::string want;  // what they differ in
  } kCases[] = {
      {"tables, and so labels and missing values",
       with({{"tables", "b 2-2"}, {"labels", "none"}, {"missing_values", "b 2-2: 9"}}), "tables"},
      {"conditions, and so missing values",
       with({{"conditions", "c 3-3 = 1"}, {"missing_values", "c 3-3: 9"}}), "conditions"},
      {"the if line, and so missing values",
       with({{"if_line", "c 3-3 = 1"}, {"missing_values", "c 3-3: 9"}}), "if line"},
      {"weighting and labels", with({{"weighting", "weight field w 4-4, 0 implied decimal places"},
                                     {"labels", "none"}}),
       "weighting"},
      {"missing values alone", with({{"missing_values", "a 1-1: 9"}}), "missing values"},
      {"labels alone", with({{"labels", "none"}}), "labels"},
      {"groups, and so labels", with({{"groups", "a 1-1: 1-2 low"}, {"labels", "none"}}),
       "groups"},
      {"missing values shown", with({{"missing_codes_shown", "the tables show them as codes"}}),
       "missing codes shown"},
      {"a setting the first has not", with({{"other_setting", "x"}}), "other setting"},
  };
  const std::vector<PartialDocument> documents = {range_document(0, 50),
                                                  range_document(50, 100)};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of([&] { merge_order(documents, {base, c.second}, {"p1", "p2"}); }),
              "cannot merge 'p1' and 'p2': they differ in their " + c.want);
  }
  // Equal settings with the same two documents give no error, so the errors above come from the
  // settings and not from the ranges.
  EXPECT_EQ(message_of([&] { merge_order(documents, {base, base}, {"p1", "p2"}); }), "no error");
}

TEST(AddPartialCounts, AddsInOrderUpToTheCtrlZAndRefusesToOverflow) {
  std::vector<PartialDocument> documents = {range_document(0, 10), range_document(10, 20),
                                            range_document(20, 100)};
  // Row 3 is in both of the first two documents and must become one cell of 1 + 6 = 7 cases. Rows
  // 1 and 2 are in one document each and must come out in order between them.
  documents[0].counts.tables[0].cells = {{1, 0, 0, 0, 2}, {3, 0, 0, 0, 1}};
  documents[0].counts.tables[0].missing = 5;
  documents[1].counts.tables[0].cells = {{2, 0, 0, 0, 4}, {3, 0, 0, 0, 6}};
  // The input ends within this partial. Its own counts still go into the total, but those of the
  // partials after it in the order do not.
  documents[1].data.ended_at_ctrl_z = true;
  documents[2].counts.tables[0].cells = {{9, 0, 0, 0, 100}};  // after the Ctrl-Z: not counted
  const RunCounts total = add_partial_counts(documents, {0, 1, 2}, {"a", "b", "c"});
  ASSERT_EQ(total.tables.size(), size_t{1});
  const std::vector<CellTally>& cells = total.tables[0].cells;
  // Three cells and not four: row 9 of the third document would be the fourth if the counting went
  // on past the Ctrl-Z.
  ASSERT_EQ(cells.size(), size_t{3});
  EXPECT_EQ(cells[0].row, 1);
  EXPECT_EQ(cells[0].cases, 2);
  EXPECT_EQ(cells[1].row, 2);
  EXPECT_EQ(cells[1].cases, 4);
  EXPECT_EQ(cells[2].row, 3);
  EXPECT_EQ(cells[2].cases, 7);
  EXPECT_EQ(total.tables[0].missing, 5);

  // INT64_MAX fits by itself, so 'b' alone is no error. Row 3 already has 1 case from 'a', and the
  // sum passes the limit when 'b' is added, which is why the message names 'b'.
  documents[1].counts.tables[0].cells = {{3, 0, 0, 0, INT64_MAX}};
  EXPECT_EQ(message_of([&] { add_partial_counts(documents, {0, 1, 2}, {"a", "b", "c"}); }),
            "partial 'b' cannot be read: its counts add up past 9223372036854775807 with those "
            "before it");
}

// The parameter text of the checks of a partial's cells: alias reads the columns of reg.
const std::string kCheckedParameters =
    "file d.dat\nformat\nage 1 1\nsex 2 2\nreg 3 3\nalias 3 3\nwt 4 4\ninc 5 7\n"
    "weights\nwt 1 2\nmissing\nage 9\nalias 7\n";

// Gives the settings of the shared parameter text with `if_line` put at its end. The line must
// bring its own line feed; an empty string adds no if line.
TabulationSettings checked_settings(const std::string& if_line) {
  TabulationSettings settings;
  ParameterFileOptions options;
  // The text names d.dat, but only the settings are wanted, so the tests need no such file.
  options.open_data_file = false;
  read_parameter_text(kCheckedParameters + if_line, &settings, options);
  return settings;
}

// A comparison that names its variable, so that the tables of cases can be written before there
// are settings. It becomes a CaseCondition once find_last_variable can give the variable's index.
struct GivenComparison {
  const char* variable;
  ComparisonOp op;
  int16_t value;
};

// The message of check_partial_counts for a partial of one table, `row` (by `column` unless
// empty), that holds `cell`, in a run of `conditions` and the if line `if_line`.
std::string cell_message(const std::string& if_line, const std::string& row,
                         const std::string& column, bool weighted,
                         const std::vector<GivenComparison>& conditions, const CellTally& cell) {
  const TabulationSettings settings = checked_settings(if_line);
  // An empty name means a one-way table. The index is wrapped in an optional because the two
  // branches of the conditional need a common type, which nullopt and a plain int do not have.
  const std::optional<int> column_index =
      column.empty() ? std::nullopt : std::optional<int>(find_last_variable(settings, column));
  const std::vector<TableRequest> requests = {
      make_table_request(settings, find_last_variable(settings, row), column_index, weighted)};
  std::vector<CaseCondition> run_conditions;
  for (const GivenComparison& condition : conditions)
    run_conditions.push_back(
        {find_last_variable(settings, condition.variable), condition.op, condition.value});
  PartialDocument document;
  TableCounts counts;
  counts.cells = {cell};
  document.counts.tables = {counts};
  // Only the check itself runs inside message_of. An error while the settings or requests are made
  // would escape and fail the test, and so cannot pass for the check's answer.
  return message_of([&] {
    check_partial_counts(document, settings, requests, run_conditions, nullptr, "p");
  });
}

TEST(CountingSettings, WritesTheConditionsWholeTheirPartsJoinedByAndApart) {
  const TabulationSettings settings = checked_settings("");
  // Variables are written with their columns and in the spelling of the parameter text, so "SEX=1"
  // becomes "sex 2-2 = 1". Two texts and one text joined by "and" give the same words, parted by
  // "; ". An "or" that makes up a whole part loses its parentheses, while an "and" inside an "or"
  // or a "not" keeps them.
  const struct {
    std::vector<std::string> texts;
    // Goes to counting_settings as its last argument. With it, 70000-70001 is written as it
    // stands; without it the codes are written wrapped to 16 bits, as 70000 - 65536 = 4464 and
    // 70001 - 65536 = 4465.
    bool lines;
    std::string want;
  } kCases[] = {
      {{}, true, "none"},
      {{"age >= 3"}, true, "age 1-1 >= 3"},
      {{"age >= 3", "SEX=1"}, true, "age 1-1 >= 3; sex 2-2 = 1"},
      {{"age >= 3 and sex = 1"}, true, "age 1-1 >= 3; sex 2-2 = 1"},
      {{"age = 1 or not sex in 1,3-4"}, true, "age 1-1 = 1 or not sex 2-2 in 1,3-4"},
      {{"(age = 1 or reg = 2) and missing(inc)"}, true,
       "age 1-1 = 1 or reg 3-3 = 2; missing(inc 5-7)"},
      {{"age = 1 or (reg = 2 and missing(inc))"}, true,
       "age 1-1 = 1 or (reg 3-3 = 2 and missing(inc 5-7))"},
      {{"not (age = 1 and sex = 2)"}, true, "not (age 1-1 = 1 and sex 2-2 = 2)"},
      {{"inc in 70000-70001"}, true, "inc 5-7 in 70000-70001"},
      {{"inc in 70000-70001"}, false, "inc 5-7 in 4464-4465"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    Condition condition;
    // Each text is parsed by itself and joined to what came before. With no text the condition
    // stays empty, which is written as "none".
    for (const std::string& text : c.texts) {
      Condition one;
      ConditionSyntaxError error;
      ASSERT_TRUE(parse_condition(text, &one, &error)) << error.what;
      join_conditions(one, &condition);
    }
    // The parser is given no settings and leaves only names in the nodes. The index of each tested
    // variable has to be filled in here, before counting_settings is called; nodes that are not
    // tests have no variable.
    for (ConditionNode& node : condition.nodes)
      if (node.is_test()) node.variable = find_last_variable(settings, node.name);
    const std::vector<TableRequest> requests = {
        make_table_request(settings, find_last_variable(settings, "age"), std::nullopt, false)};
    // Stays empty if there is no entry named "conditions", which then fails the comparison, as an
    // empty text is wanted nowhere.
    std::string words;
    for (const auto& [name, value] :
         counting_settings(settings, requests, condition, false, nullptr, c.lines))
      if (name == "conditions") words = value;
    EXPECT_EQ(words, c.want);
  }
}

TEST(CheckPartialCounts, RefusesACellThatTheSettingsOfItsRunLeaveOutAndNoOther) {
  const std::string prefix = "partial 'p' cannot be read: table 1 has ";
  using Op = ComparisonOp;
  // reg and alias both read column 3, so a case has the same code in both: 2 with 2 can occur, 1
  // with 2 cannot. For the same reason a test on reg also rules out codes of alias. A condition
  // leaves out its variable's missing values too, so 'alias <> 0' refuses code 7 in a table of
  // reg. A test that passes no code at all, such as inc > 999 on three columns, refuses the cell
  // whatever the table's variables are.
  const struct {
    const char* name;
    std::string if_line, row, column;
    bool weighted;
    std::vector<GivenComparison> conditions;
    CellTally cell;
    std::string want;  // after the prefix; empty: no error
  } kCases[] = {
      // What can be counted.
      {"a code the if line leaves out, of another variable", "if reg <> 5\n", "age", "", false,
       {}, {5, 0, 0, 1}, ""},
      {"a code the if line passes", "if reg <> 5\n", "reg", "", false, {}, {4, 0, 0, 1}, ""},
      {"a one-way table, where a blank if-line variable passes 'reg < 0'", "if reg < 0\n", "age",
       "", false, {}, {1, 0, 0, 1}, ""},
      {"a missing value of another variable", "", "sex", "", false, {}, {9, 0, 0, 1}, ""},
      {"a code a condition on another variable leaves out", "", "age", "", false,
       {{"sex", Op::kGreaterOrEqual, 2}}, {1, 0, 0, 1}, ""},
      {"any slot of a weighted table", "", "age", "", true, {}, {1, 0, 7, 1}, ""},
      {"the weighting variable's codes in their own slots", "", "wt", "sex", true, {},
       {3, 1, 3, 1}, ""},
      {"one field twice, on the diagonal", "", "reg", "alias", false, {}, {2, 2, 0, 1}, ""},
      // What cannot.
      {"a missing value of the row", "", "age", "", false, {}, {9, 0, 0, 1},
       "cases of code 9 of age 1-1, which is a missing value of age"},
      {"a missing value of the column", "", "sex", "age", false, {}, {1, 9, 0, 1},
       "cases of code 9 of age 1-1, which is a missing value of age"},
      {"a code the if line on the row leaves out", "if reg <> 5\n", "reg", "", false, {},
       {5, 0, 0, 1}, "cases of code 5 of reg 3-3, which the if line 'reg 3-3 <> 5' leaves out"},
      {"a code the if line on the column leaves out", "if reg <> 5\n", "age", "reg", false, {},
       {1, 5, 0, 1}, "cases of code 5 of reg 3-3, which the if line 'reg 3-3 <> 5' leaves out"},
      {"a code the if line leaves out, of its columns by another name", "if reg <> 5\n",
       "alias", "", false, {}, {5, 0, 0, 1},
       "cases of code 5 of alias 3-3, which the if line 'reg 3-3 <> 5' leaves out"},
      {"a code a condition on the row leaves out", "", "sex", "", false,
       {{"sex", Op::kGreaterOrEqual, 2}}, {1, 0, 0, 1},
       "cases of code 1 of sex 2-2, which the condition 'sex 2-2 >= 2' leaves out"},
      {"a missing value of a condition's variable of the same columns", "", "reg", "", false,
       {{"alias", Op::kNotEqual, 0}}, {7, 0, 0, 1},
       "cases of code 7 of reg 3-3, which the condition 'alias 3-3 <> 0' leaves out"},
      {"a slot of an unweighted table", "", "age", "", false, {}, {1, 0, 3, 1},
       "a cell that its variables cannot hold: row code 1, column code 0, weighting slot 3"},
      {"a code wider than its field", "", "age", "", false, {}, {10, 0, 0, 1},
       "a cell that its variables cannot hold: row code 10, column code 0, weighting slot 0"},
      {"a column code of a one-way table", "", "age", "", false, {}, {1, 2, 0, 1},
       "a cell that its variables cannot hold: row code 1, column code 2, weighting slot 0"},
      {"one field twice, off the diagonal", "", "reg", "alias", false, {}, {1, 2, 0, 1},
       "cases of row code 1 and column code 2, which its variables reg 3-3 and alias 3-3 cannot "
       "differ in"},
      {"the weighting variable's code in another slot", "", "sex", "wt", true, {}, {1, 3, 4, 1},
       "cases of code 3 of wt 4-4 in weighting slot 4, where the weighting variable, of the same "
       "columns, gives slot 3"},
      {"a two-way table, which leaves a blank if-line variable out", "if reg < 0\n", "age",
       "sex", false, {}, {1, 1, 0, 1},
       "cases, but the if line 'reg 3-3 < 0' passes no code of its columns but blank, which a "
       "two-way table leaves out"},
      {"a condition that no code of its field passes", "", "age", "", false,
       {{"inc", Op::kGreater, 999}}, {1, 0, 0, 1},
       "cases, but the condition 'inc 5-7 > 999' passes no code of its columns"},
      {"a condition that only a missing value passes", "", "sex", "", false,
       {{"age", Op::kEqual, 9}}, {1, 0, 0, 1},
       "cases, but the condition 'age 1-1 = 9' passes no code of its columns"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cell_message(c.if_line, c.row, c.column, c.weighted, c.conditions, c.cell),
              c.want.empty() ? "no error" : prefix + c.want);
  }
}

// A grouped variable's cells hold its group codes, whatever its missing values and the tests of
// its columns; with --include-missing a table holds its variables' missing values, while a
// condition still leaves out those of its own variable.
TEST(CheckPartialCounts, TakesTheGroupsAndTheMissingValuesShownOfItsRun) {
  const std::string prefix = "partial 'p' cannot be read: table 1 has ";
  using Op = ComparisonOp;
  // A grouped variable's cells hold the number of the group, counted from 1, so with nine groups 1
  // to 9 are possible and 0 and 10 are not. Code 9 is then the ninth group and not age's missing
  // value 9, and group 5 says nothing against 'age < 3'. The row on reg shows that include_missing
  // does not lift what a condition leaves out.
  const struct {
    const char* name;
    std::string row;
    bool grouped;  // age in nine groups, of codes 0 to 8
    bool include_missing;
    std::vector<GivenComparison> conditions;
    CellTally cell;
    std::string want;  // after the prefix; empty: no error
  } kCases[] = {
      {"a group code that is a missing value's code", "age", true, false, {}, {9, 0, 0, 0, 1}, ""},
      {"a group code a condition on the variable's code would leave out", "age", true, false,
       {{"age", Op::kLess, 3}}, {5, 0, 0, 0, 1}, ""},
      {"a code past the last group", "age", true, false, {}, {10, 0, 0, 0, 1},
       "a cell that its variables cannot hold: row code 10, column code 0, weighting slot 0"},
      {"group code 0", "age", true, false, {}, {0, 0, 0, 0, 1},
       "a cell that its variables cannot hold: row code 0, column code 0, weighting slot 0"},
      {"a missing value shown", "age", false, true, {}, {9, 0, 0, 0, 1}, ""},
      {"a missing value not shown", "age", false, false, {}, {9, 0, 0, 0, 1},
       "cases of code 9 of age 1-1, which is a missing value of age"},
      {"a missing value shown that a condition on its columns leaves out", "reg", false, true,
       {{"alias", Op::kNotEqual, 0}}, {7, 0, 0, 0, 1},
       "cases of code 7 of reg 3-3, which the condition 'alias 3-3 <> 0' leaves out"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TabulationSettings settings = checked_settings("");
    const int age = find_last_variable(settings, "age");
    if (c.grouped) {
      VariableGroups groups;
      groups.variable = age;
      // Makes nine groups of one code each, so the group's number is the code plus 1: code 0 is in
      // group 1 and code 8 in group 9.
      for (int code = 0; code <= 8; ++code) groups.groups.push_back({code, code, "g"});
      settings.code_groups.push_back(groups);
    }
    const std::vector<TableRequest> requests = {
        make_table_request(settings, find_last_variable(settings, c.row), std::nullopt, false)};
    std::vector<CaseCondition> conditions;
    for (const GivenComparison& condition : c.conditions)
      conditions.push_back(
          {find_last_variable(settings, condition.variable), condition.op, condition.value});
    PartialDocument document;
    // Whether missing values are shown is taken from the partial's own document; the settings
    // passed to the check are not told of it.
    document.include_missing = c.include_missing;
    TableCounts counts;
    counts.cells = {c.cell};
    document.counts.tables = {counts};
    EXPECT_EQ(message_of([&] {
                check_partial_counts(document, settings, requests, conditions, nullptr, "p");
              }),
              c.want.empty() ? "no error" : prefix + c.want);
  }
}

TEST(CheckPartialWeighting, AWeightedPartialNeedsTheWeightsOfItsParameterText) {
  // The common start of the messages for a weighted partial; each row adds what its parameter text
  // lacks.
  const std::string is =
      "partial 'p' cannot be read: its weighting is 'weighted' (by the weights section), which "
      "does not match its parameter text: ";
  // A partial says only that it is weighted, so the weights must come from its parameter text:
  // there must be a weights section, and it must name a variable that the format defines. An
  // unweighted partial needs neither.
  const struct {
    const char* name;
    std::string parameters;
    bool weighted;
    std::string want;
  } kCases[] = {
      {"weighted, with weights", "format\nage 1 1\nweights\nage 1 2\n", true, "no error"},
      {"weighted, without weights", "format\nage 1 1\n", true, is + "it defines no weights"},
      {"weighted by a variable that is none", "format\nage 1 1\nweights\nnosuch 1 2\n", true,
       is + "its weights are of 'nosuch', which is not a variable"},
      {"unweighted, without weights", "format\nage 1 1\n", false, "no error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TabulationSettings settings;
    ParameterFileOptions options;
    options.open_data_file = false;
    read_parameter_text(c.parameters, &settings, options);
    PartialDocument document;
    document.weighted = c.weighted;
    EXPECT_EQ(message_of([&] { check_partial_weighting(document, settings, "p"); }), c.want);
  }
}

}  // namespace
}  // namespace keldo
