// Runs one command and appends its wall-clock time and peak resident memory to a file:
//
//   keldo_bench_measure RESULT_FILE COMMAND [ARGS...]
//
// appends "SECONDS MAX_RSS_KIB STATUS\n". The command inherits standard input, output and
// error, so the caller redirects them as it likes. The exit status is the command's.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RESULT_FILE COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  FILE* result = std::fopen(argv[1], "a");
  if (result == nullptr) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 2;
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "%s: fork: %s\n", argv[0], std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    std::fclose(result);
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "%s: wait: %s\n", argv[0], std::strerror(errno));
      return 2;
    }
  }
  timespec stop{};
  clock_gettime(CLOCK_MONOTONIC, &stop);
  const double seconds = static_cast<double>(stop.tv_sec - start.tv_sec) +
                         static_cast<double>(stop.tv_nsec - start.tv_nsec) * 1e-9;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(result, "%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
  std::fclose(result);
  return code;
}
