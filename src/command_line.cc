#include "command_line.h"

#include <cstring>

namespace keldo {

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine line;
  const int count = argc - 1;
  if (count == 1 && std::strcmp(argv[1], "--help") == 0) {
    line.action = Action::kHelp;
    return line;
  }
  if (count == 1 && std::strcmp(argv[1], "--version") == 0) {
    line.action = Action::kVersion;
    return line;
  }
  if (count < 1 || count > 3) return line;

  line.action = Action::kTabulate;
  TableSpec table{argv[1], std::nullopt};
  if (count == 2) {
    if (argv[2][0] == '-')
      line.parameter_file = argv[2] + 1;
    else
      table.column = argv[2];
  } else if (count == 3) {
    // The third argument's first character is dropped unseen; an empty argument names nothing.
    table.column = argv[2];
    line.parameter_file = argv[3][0] != '\0' ? argv[3] + 1 : "";
  }
  line.tables.push_back(std::move(table));
  return line;
}

}  // namespace keldo
