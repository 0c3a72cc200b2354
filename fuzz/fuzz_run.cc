// Fuzz target: one whole run of keldo, everything taken from the input.
//
// Input: a first line "OPTS ARG1 [ARG2 [ARG3]]", then the parameter file, then a line "%%", then
// the data file (without that line, everything after the first line is the parameter file and
// the data file is empty). The first line is split at single spaces; the arguments after OPTS
// (at most three, each cut to 12 characters; none gives one empty argument) follow the program
// name. The characters of OPTS, each optional:
//   1. the scan: 1 + (c & 3) threads, ranges of at least one byte when (c & 4) (else the usual
//      8 MiB, so that a small file is one range)
//   2. the answer to the weighting question: that byte, or none at all for '.'
//   3. the block size: kBlockSizes[c & 15]
//   4. 'f': standard output is /dev/full, so that every write fails
// Each run takes place in a scratch directory holding the parameter file as tabparm.dat and as
// p, the data file as d and as survey.dat (written anew for each run, which -o may write over),
// a symbolic link pipe to a pipe that holds the data, and a directory dir. '/' is read as '_' in the arguments and the parameter file, so that no name
// leads out of it.
//
// The run is made twice: with the options above, and on one thread with the usual options and
// standard output in memory. Both must end the same way (the same exit status or fatal message,
// the same bytes on both streams), except that with /dev/full a run that printed anything must
// end with the cannot-write message. Nothing may be left behind: no memory, no descriptor and
// no thread.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "block_scan.h"
#include "driver.h"
#include "fatal.h"
#include "fuzz_support.h"
#include "scan.h"

namespace {

using keldo_fuzz::fail;

constexpr size_t kBlockSizes[16] = {
    keldo::kDefaultBlockSize, 1, 2, 3, 4, 7, 16, 64, 255, 256, 257, 511, 4096, 65536, 5, 100};
constexpr size_t kMaxArgument = 12;

struct RunCase {
  std::vector<std::string> arguments;  // after the program name
  keldo::ScanOptions options;
  bool has_answer = false;
  char answer = 0;
  bool full_output = false;
  std::string parameters;
  std::string data;
};

RunCase decode(std::string_view input) {
  RunCase c;
  const size_t line_end = input.find('\n');
  const std::string_view head = input.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  std::vector<std::string_view> tokens;
  for (size_t at = 0;;) {
    const size_t space = head.find(' ', at);
    tokens.push_back(head.substr(at, space == std::string_view::npos ? space : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  const std::string_view opts = tokens[0];
  const unsigned char scan = opts.size() > 0 ? static_cast<unsigned char>(opts[0]) : '0';
  c.options.threads = 1 + (scan & 3);
  if (scan & 4) c.options.min_range_bytes = 1;
  c.has_answer = opts.size() < 2 || opts[1] != '.';
  c.answer = opts.size() > 1 ? opts[1] : 'n';
  c.options.block_size = kBlockSizes[opts.size() > 2 ? opts[2] & 15 : 0];
  c.full_output = opts.size() > 3 && opts[3] == 'f';
  for (size_t i = 1; i < tokens.size() && i <= 3; ++i) {
    std::string argument(tokens[i].substr(0, kMaxArgument));
    keldo_fuzz::confine_names(&argument);
    c.arguments.push_back(std::move(argument));
  }
  if (c.arguments.empty()) c.arguments.emplace_back();

  const size_t separator = body.find("\n%%\n");
  if (separator == std::string_view::npos) {
    c.parameters = std::string(body);
  } else {
    c.parameters = std::string(body.substr(0, separator + 1));
    c.data = std::string(body.substr(separator + 4));
  }
  keldo_fuzz::confine_names(&c.parameters);
  return c;
}

// A pipe whose read end holds `bytes` (as much as fits) and whose write end is closed.
int filled_pipe(std::string_view bytes) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe failed");
  keldo_fuzz::watch_pipe(ends[0]);
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(ends[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;  // the pipe is full: the rest is not part of its data
    done += static_cast<size_t>(n);
  }
  ::close(ends[1]);
  return ends[0];
}

struct Outcome {
  int status = -1;  // -1 after a fatal message
  std::string fatal;
  std::string out;
  std::string err;
};

// A memory stream and what was written to it.
struct MemoryStream {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file = nullptr;
  MemoryStream() {
    file = ::open_memstream(&buffer, &size);
    if (file == nullptr) fail("open_memstream failed");
  }
  std::string take() {
    std::fclose(file);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }
};

Outcome run_once(const RunCase& c, const keldo::ScanOptions& options, bool full_output) {
  // Written for each run, since a run's -o may have replaced one of them.
  keldo_fuzz::write_file("tabparm.dat", c.parameters);
  keldo_fuzz::write_file("p", c.parameters);
  keldo_fuzz::write_file("d", c.data);
  keldo_fuzz::write_file("survey.dat", c.data);
  // The data pipe is made anew for each run, since a run reads it to its end.
  const int data_pipe = filled_pipe(c.data);
  const std::string pipe_target = "/proc/self/fd/" + std::to_string(data_pipe);
  ::unlink("pipe");
  if (::symlink(pipe_target.c_str(), "pipe") != 0) fail("cannot link pipe");
  const int answer_pipe = filled_pipe(c.has_answer ? std::string_view(&c.answer, 1) : "");

  std::vector<const char*> argv = {"keldo"};
  for (const std::string& argument : c.arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  MemoryStream out, err;
  FILE* full = nullptr;
  if (full_output) {
    full = std::fopen("/dev/full", "w");
    if (full == nullptr) fail("cannot open /dev/full");
  }
  keldo::RunStreams streams;
  streams.out = full != nullptr ? full : out.file;
  streams.err = err.file;
  streams.answer_fd = answer_pipe;

  Outcome outcome;
  try {
    outcome.status =
        keldo::run_keldo(static_cast<int>(argv.size() - 1), argv.data(), streams, options);
  } catch (const keldo::FatalError& error) {
    outcome.fatal = error.message;
    if (error.message.empty() || error.message.front() != '\n' || error.message.back() != '\n')
      fail("fatal message not framed by line feeds: \"%s\"", error.message.c_str());
  }
  if (full != nullptr) std::fclose(full);
  outcome.out = out.take();
  outcome.err = err.take();
  ::close(answer_pipe);
  ::close(data_pipe);
  if (outcome.status != -1 && outcome.status != keldo::kExitSuccess &&
      outcome.status != keldo::kExitUsage)
    fail("exit status %d", outcome.status);
  return outcome;
}

void report_difference(const char* what, const Outcome& got, const Outcome& want) {
  fail(
      "%s differs from the serial run:\n--- run (status %d) fatal:%s\nout:\n%s\nerr:\n%s\n"
      "--- serial run (status %d) fatal:%s\nout:\n%s\nerr:\n%s",
      what, got.status, got.fatal.c_str(), got.out.c_str(), got.err.c_str(), want.status,
      want.fatal.c_str(), want.out.c_str(), want.err.c_str());
}

bool set_up() {
  keldo_fuzz::enter_scratch_directory();
  if (::mkdir("dir", 0755) != 0) fail("cannot make dir");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  (void)ready;
  const RunCase c = decode(std::string_view(reinterpret_cast<const char*>(data), size));

  const Outcome got = run_once(c, c.options, c.full_output);
  keldo::ScanOptions serial;
  serial.threads = 1;
  const Outcome want = run_once(c, serial, /*full_output=*/false);

  if (got.err != want.err) report_difference("standard error", got, want);
  if (!c.full_output) {
    if (got.status != want.status || got.fatal != want.fatal)
      report_difference("the end", got, want);
    if (got.out != want.out) report_difference("standard output", got, want);
  } else if (want.fatal.empty() && !want.out.empty()) {
    if (got.fatal != keldo::cannot_write_output("standard output", 0).message)
      report_difference("a run that cannot write", got, want);
  } else if (got.status != want.status || got.fatal != want.fatal) {
    report_difference("the end", got, want);
  }
  keldo_fuzz::check_descriptors("fuzz_run");
  keldo_fuzz::check_threads("fuzz_run");
  return 0;
}
