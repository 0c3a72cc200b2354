/*
 * Checks how names given on the command line become variables and replicate weight fields, and the
 * exact errors when they cannot. Each test parses a small parameter text into settings, then
 * passes those settings to the resolver under test. Failures arrive as a thrown FatalError, so a
 * case that expects one must reach the catch block.
 */
#include "run_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fatal.h"
#include "settings.h"

namespace keldo {
namespace {

// A name of the command line that names no variable: the error names the parameter file and
// suggests the nearest names by edit distance, at most three, in their order in the file.
TEST(ResolveVariables, AnUnknownNameSaysWhereItWasLookedForAndWhatComesNearest) {
  // Ties keep file order: 'zz' is two edits from all four names, so the first three are offered
  // and 'gh' is dropped. A name declared twice, as 'age' is, appears once.
  const struct {
    const char* format;
    const char* name;
    const char* want;
  } kCases[] = {
      {"sex 1 1\nage 2 3\n", "sexx", "'sexx' is not a variable of p.par; did you mean 'sex'?"},
      {"sex 1 1\nage 2 3\n", "Agee", "'agee' is not a variable of p.par; did you mean 'age'?"},
      {"ab 1 1\ncd 2 2\nef 3 3\ngh 4 4\n", "zz",
       "'zz' is not a variable of p.par; did you mean 'ab', 'cd' or 'ef'?"},
      {"age 1 1\nage 2 2\nag 3 3\n", "agx", "'agx' is not a variable of p.par; did you mean "
                                               "'age' or 'ag'?"},
      {"region 1 2\n", "x", "'x' is not a variable of p.par; did you mean 'region'?"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TabulationSettings settings;
    ParameterFileOptions options;
    options.open_data_file = false;
    options.name = "p.par";
    // The first line is shared, so each case lists just its variables: a name, then its first and
    // last columns.
    read_parameter_text(std::string("format\n") + c.format, &settings, options);
    int row = -1;
    std::optional<int> column;
    try {
      resolve_variables(settings, c.name, std::nullopt, &row, &column);
      // Without this, a call that returned normally would let the case pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const FatalError& error) {
      EXPECT_EQ(error.line, c.want);
      // The classic form is the one it always was.
      EXPECT_EQ(error.message,
                "\n" + lower_case(c.name) + " is an invalid variable name -- aborting\n");
    }
  }
}

TEST(ResolveReplicateWeights, NamesRangesAndPrefixesBecomeWeightFields) {
  TabulationSettings settings;
  ParameterFileOptions options;
  options.open_data_file = false;
  options.name = "p.par";
  read_parameter_text(
      "format\nw 1 4\nrep1 5 8\nrep2 9 12\nrep3 13 16\nrep10 17 20\nr01 21 22\nr02 23 24\n"
      "other 25 25\nwide 26 50\n",
      &settings, options);
  // A range counts through its numbers, not the file's lines: rep1-rep10 fails at rep4 although
  // rep10 exists. A prefix takes its matches in file order, while listed names keep the order
  // given.
  const struct {
    std::vector<std::string> items;
    std::vector<std::string> want;  // the fields' names; or, alone, the error
    bool error;
  } kCases[] = {
      {{"rep1-rep3"}, {"rep1", "rep2", "rep3"}, false},
      {{"REP2", "rep1"}, {"rep2", "rep1"}, false},
      {{"rep*"}, {"rep1", "rep2", "rep3", "rep10"}, false},
      {{"r01-r02", "other"}, {"r01", "r02", "other"}, false},
      {{"rep1-rep10"}, {"'rep4' is not a variable of p.par; did you mean 'rep1', 'rep2' or "
                        "'rep3'?"}, true},
      {{"x*"}, {"'x*' is not a variable of p.par"}, true},
      {{"rep*", "rep2"}, {"the replicate weight 'rep2' is named more than once"}, true},
      {{"other"}, {"--replicate-weights names one weight field; give at least 2"}, true},
      {{"rep1", "wide"}, {"the weight field 'wide' is 25 columns wide; a weight field has at "
                          "most 19"}, true},
  };
  for (const auto& c : kCases) {
    // Two cases start with 'rep*', so this trace alone does not tell them apart.
    SCOPED_TRACE(c.items[0]);
    RunPlan plan;
    try {
      resolve_replicate_weights(settings, c.items, std::nullopt, &plan);
      // Had an error been expected, want would hold its text, not names to compare.
      ASSERT_FALSE(c.error);
      std::vector<std::string> names;
      for (const WeightField& field : plan.count.replicate_weights) names.push_back(field.name);
      EXPECT_EQ(names, c.want);
    } catch (const FatalError& error) {
      ASSERT_TRUE(c.error);
      EXPECT_EQ(error.line, c.want[0]);
    }
  }
  // Each field is read as the weight field is: its columns, and the decimals given.
  RunPlan plan;
  resolve_replicate_weights(settings, {"rep2", "r02"}, 2, &plan);
  // Must stop the test on failure, since the lines below index both elements.
  ASSERT_EQ(plan.count.replicate_weights.size(), 2u);
  // Columns count from 1 in the text and from 0 in the field: rep2's 9 to 12 become 8 to 11.
  EXPECT_EQ(plan.count.replicate_weights[0].first_column, 8);
  EXPECT_EQ(plan.count.replicate_weights[0].last_column, 11);
  EXPECT_EQ(plan.count.replicate_weights[1].decimals, 2);
}

}  // namespace
}  // namespace keldo
