#include "command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keldo {
namespace {

CommandLine parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"keldo"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()) + 1, argv.data());
}

TEST(ParseCommandLine, ReadsEachClassicForm) {
  const std::optional<std::string> kNoColumn;
  const struct {
    const char* name;
    std::vector<std::string> args;
    Action want_action;
    std::string want_row;  // the one table's, when it tabulates
    std::optional<std::string> want_column;
    std::string want_parameter_file;
  } kCases[] = {
      {"one variable", {"age"}, Action::kTabulate, "age", kNoColumn, "tabparm.dat"},
      {"names are kept as written", {"AGE"}, Action::kTabulate, "AGE", kNoColumn, "tabparm.dat"},
      {"a parameter file after a hyphen",
       {"age", "-study.par"},
       Action::kTabulate,
       "age",
       kNoColumn,
       "study.par"},
      {"a lone hyphen names no parameter file", {"age", "-"}, Action::kTabulate, "age", kNoColumn,
       ""},
      {"a second argument of --help is a parameter file",
       {"age", "--help"},
       Action::kTabulate,
       "age",
       kNoColumn,
       "-help"},
      {"two variables", {"age", "sex"}, Action::kTabulate, "age", "sex", "tabparm.dat"},
      {"an empty second argument is an empty column name",
       {"age", ""},
       Action::kTabulate,
       "age",
       "",
       "tabparm.dat"},
      {"two variables and a parameter file",
       {"age", "sex", "-study.par"},
       Action::kTabulate,
       "age",
       "sex",
       "study.par"},
      {"the third argument loses its first character whatever it is",
       {"age", "sex", "xstudy.par"},
       Action::kTabulate,
       "age",
       "sex",
       "study.par"},
      {"even a letter of the name", {"age", "sex", "study.par"}, Action::kTabulate, "age", "sex",
       "tudy.par"},
      {"a third argument of one character names nothing",
       {"age", "sex", "x"},
       Action::kTabulate,
       "age",
       "sex",
       ""},
      {"an empty third argument names nothing",
       {"age", "sex", ""},
       Action::kTabulate,
       "age",
       "sex",
       ""},
      {"help", {"--help"}, Action::kHelp, "", kNoColumn, "tabparm.dat"},
      {"version", {"--version"}, Action::kVersion, "", kNoColumn, "tabparm.dat"},
      {"help in capitals is a variable name",
       {"--HELP"},
       Action::kTabulate,
       "--HELP",
       kNoColumn,
       "tabparm.dat"},
      {"help with another argument is a table",
       {"--help", "sex"},
       Action::kTabulate,
       "--help",
       "sex",
       "tabparm.dat"},
      {"version with a parameter file is a table",
       {"--version", "-study.par"},
       Action::kTabulate,
       "--version",
       kNoColumn,
       "study.par"},
      {"no argument", {}, Action::kUsage, "", kNoColumn, "tabparm.dat"},
      {"four arguments", {"age", "sex", "-study.par", "x"}, Action::kUsage, "", kNoColumn,
       "tabparm.dat"},
      {"five arguments", {"a", "b", "c", "d", "e"}, Action::kUsage, "", kNoColumn, "tabparm.dat"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CommandLine line = parse(c.args);
    EXPECT_EQ(line.action, c.want_action);
    EXPECT_EQ(line.parameter_file, c.want_parameter_file);
    EXPECT_EQ(line.weighting, Weighting::kAsk);
    if (c.want_action != Action::kTabulate) {
      EXPECT_TRUE(line.tables.empty());
      continue;
    }
    ASSERT_EQ(line.tables.size(), size_t{1});
    EXPECT_EQ(line.tables[0].row, c.want_row);
    EXPECT_EQ(line.tables[0].column, c.want_column);
  }
}

}  // namespace
}  // namespace keldo
