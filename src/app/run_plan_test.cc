#include "run_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fatal.h"
#include "settings.h"

namespace keldo {
namespace {

// A name of the command line that names no variable: the error names the parameter file and
// suggests the nearest names by edit distance, at most three, in their order in the file.
TEST(ResolveVariables, AnUnknownNameSaysWhereItWasLookedForAndWhatComesNearest) {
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
    read_parameter_text(std::string("format\n") + c.format, &settings, options);
    int row = -1;
    std::optional<int> column;
    try {
      resolve_variables(settings, c.name, std::nullopt, &row, &column);
      ADD_FAILURE() << "no error";
    } catch (const FatalError& error) {
      EXPECT_EQ(error.line, c.want);
      // The classic form is the one it always was.
      EXPECT_EQ(error.message,
                "\n" + lower_case(c.name) + " is an invalid variable name -- aborting\n");
    }
  }
}

}  // namespace
}  // namespace keldo
