// The program entry: runs keldo, prints a fatal message if one ends the run (in the form of the
// mode the command line chose), and exits with the status that says how the run ended.
#include <cstdio>
#include <new>
#include <string>

#include "command_line.h"
#include "driver.h"
#include "fatal.h"

int main(int argc, char** argv) {
  using namespace keldo;
  open_standard_descriptors();
  const bool option_mode = is_option_mode(argc, argv);
  const auto print = [option_mode](const FatalError& error) {
    const std::string text = option_mode ? "keldo: " + error.line + "\n" : error.message;
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
  try {
    return run_keldo(argc, argv, RunStreams{});
  } catch (const FatalError& error) {
    print(error);
  } catch (const std::bad_alloc&) {
    print(cannot_allocate());
  }
  return kExitFatal;
}
