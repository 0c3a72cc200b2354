// The program entry: runs keldo, prints a fatal message if one ends the run, and exits with
// the status that says how the run ended.
#include <cstdio>
#include <new>

#include "driver.h"
#include "fatal.h"

int main(int argc, char** argv) {
  using namespace keldo;
  open_standard_descriptors();
  try {
    return run_keldo(argc, argv, RunStreams{});
  } catch (const FatalError& error) {
    std::fwrite(error.message.data(), 1, error.message.size(), stderr);
  } catch (const std::bad_alloc&) {
    const FatalError error = cannot_allocate();
    std::fwrite(error.message.data(), 1, error.message.size(), stderr);
  }
  return kExitFatal;
}
