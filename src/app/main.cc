// The program entry: runs keldo, prints a fatal message if one ends the run (in the form of the
// mode the command line chose), and exits with the status that says how the run ended.
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>
#include <string>

#include "command_line.h"
#include "driver.h"
#include "fatal.h"

namespace {

// A run allocates its large blocks (a thread's counts, the cells of a table, the text of a
// report) a few at a time and frees them as it goes on. Memory freed is kept for the next
// block, where it would otherwise go back to the system and each new block would come as
// fresh pages, each a fault to clear.
void keep_freed_memory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace keldo;
  keep_freed_memory();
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
