// Fuzz target: the command line.
//
// Input: the arguments after the program name, each ended by a NUL byte (the last one need not
// be); no input at all is no argument.
//
// parse_command_line must end every input with an action that keeps the CommandLine's promises
// (a table to tabulate, a message for an option error, classic mode read only from a first
// argument without "-"), and must read the same input alike however the last parse ended:
// getopt_long keeps its place in a global scanner, which each parse starts afresh. A FatalError
// is an outcome like any other; any other exception is a finding.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "fatal.h"
#include "fuzz_support.h"

namespace {

using keldo_fuzz::fail;

std::string describe(const keldo::CommandLine& line) {
  std::string text = "action " + std::to_string(static_cast<int>(line.action)) +
                     (line.option_mode ? " option" : " classic") + " tables";
  for (const keldo::TableSpec& table : line.tables)
    text += " [" + table.row + (table.column ? "," + *table.column : std::string()) + "]";
  text += " p=" + line.parameter_file + " w=" + std::to_string(static_cast<int>(line.weighting));
  text += " d=" + (line.data_file ? *line.data_file : std::string("(none)"));
  for (const std::string& condition : line.conditions) text += " i=" + condition;
  text += " j=" + std::to_string(line.threads) + (line.quiet ? " q" : "") + " error=" + line.error;
  if (line.output_file) text += " o=" + *line.output_file;
  return text;
}

// The parse of `arguments`, or the fatal message it ended with.
std::string parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv = {"keldo"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size() - 1);
  try {
    const keldo::CommandLine line = keldo::parse_command_line(argc, argv.data());
    const bool option_mode = keldo::is_option_mode(argc, argv.data());
    if (line.option_mode != option_mode)
      fail("option_mode %d, is_option_mode %d: %s", line.option_mode, option_mode,
           describe(line).c_str());
    switch (line.action) {
      case keldo::Action::kTabulate:
        // --write-parameters prints the parameter file and --list-variables the names, and
        // neither needs a table; --merge takes its tables from the partials, of which it has at
        // least one.
        if (line.tables.empty() && !line.write_parameters && !line.list_variables && !line.merge)
          fail("nothing to tabulate: %s", describe(line).c_str());
        if (line.merge && (line.partials.empty() || !line.tables.empty() || line.partial))
          fail("a merge of no partial, or with tables: %s", describe(line).c_str());
        if (!option_mode && line.tables.size() != 1)
          fail("classic mode, not one table: %s", describe(line).c_str());
        if (line.threads < 0) fail("threads %d", line.threads);
        if (line.output_file && line.output_file->empty())
          fail("an empty output file name: %s", describe(line).c_str());
        break;
      case keldo::Action::kHelp:
      case keldo::Action::kVersion:
        if (!option_mode) fail("help or version in classic mode: %s", describe(line).c_str());
        break;
      case keldo::Action::kUsage:
        if (option_mode) fail("the usage text in option mode: %s", describe(line).c_str());
        if (argc >= 2 && argc <= 4) fail("the usage text for %d arguments", argc - 1);
        break;
      case keldo::Action::kOptionError:
        if (!option_mode || line.error.empty())
          fail("an option error without a message: %s", describe(line).c_str());
        break;
    }
    return describe(line);
  } catch (const keldo::FatalError& error) {
    return "fatal: " + error.line;
  } catch (const std::exception& error) {
    fail("exception: %s", error.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  for (size_t at = 0; at < input.size();) {
    size_t end = input.find('\0', at);
    if (end == std::string_view::npos) end = input.size();
    arguments.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  if (arguments.size() > 64) return 0;

  const std::string first = parse(arguments);
  // Parses that leave the scanner elsewhere: inside a cluster of short options at an error,
  // past its last argument, at a long option's value.
  static const std::vector<std::vector<std::string>> kOthers = {
      {"-uqx", "a"}, {"-u", "-j", "2", "x", "y"}, {"-t"},
      {"--threads=0"}, {"-wut", "a,b", "--", "c"},
  };
  for (const std::vector<std::string>& other : kOthers) {
    parse(other);
    const std::string again = parse(arguments);
    if (again != first)
      fail("read differently the second time:\n%s\n%s", first.c_str(), again.c_str());
  }
  return 0;
}
