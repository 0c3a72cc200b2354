#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include "fatal.h"

namespace keldo {

namespace {

// The temporary file's name for the signal handler, which may use no std::string, and what
// each signal did before.
char g_temporary[4096];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignals = static_cast<int>(std::size(kCleanupSignals));
struct sigaction g_before[kSignals];
bool g_handled[kSignals];

// Removes the temporary file, then lets the signal do what it did before (end the process).
extern "C" void remove_temporary_and_resignal(int signal_number) {
  ::unlink(g_temporary);
  for (int i = 0; i < kSignals; ++i)
    if (kCleanupSignals[i] == signal_number) ::sigaction(signal_number, &g_before[i], nullptr);
  std::raise(signal_number);
}

// An interrupted run removes its temporary file too, unless the signal was ignored (nohup).
void remove_on_signals(const std::string& temporary) {
  if (temporary.size() >= sizeof g_temporary) return;
  std::memcpy(g_temporary, temporary.c_str(), temporary.size() + 1);
  for (int i = 0; i < kSignals; ++i) {
    struct sigaction action = {};
    action.sa_handler = remove_temporary_and_resignal;
    sigemptyset(&action.sa_mask);
    g_handled[i] = ::sigaction(kCleanupSignals[i], nullptr, &g_before[i]) == 0 &&
                   g_before[i].sa_handler != SIG_IGN &&
                   ::sigaction(kCleanupSignals[i], &action, nullptr) == 0;
  }
}

// The signals do again what they did before remove_on_signals.
void keep_on_signals() {
  for (int i = 0; i < kSignals; ++i)
    if (g_handled[i]) ::sigaction(kCleanupSignals[i], &g_before[i], nullptr);
  std::fill(std::begin(g_handled), std::end(g_handled), false);
}

// The permissions of a new file: those the umask leaves of rw-rw-rw-.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

void close_and_remove(OutputFile* output) {
  if (output->file != nullptr) std::fclose(output->file);
  output->file = nullptr;
  if (!output->temporary.empty()) {
    keep_on_signals();
    ::unlink(output->temporary.c_str());
  }
}

}  // namespace

OutputFile open_output_file(const std::string& name) {
  OutputFile output;
  output.name = name;
  struct stat existing;
  const bool exists = ::stat(name.c_str(), &existing) == 0;
  int fd = -1;
  if (exists && !S_ISREG(existing.st_mode)) {
    fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  } else {
    const size_t slash = name.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string pattern = directory + "." + base + ".XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
      output.temporary = pattern;
      remove_on_signals(output.temporary);
      const mode_t mode = exists ? existing.st_mode & 07777 : new_file_mode();
      // A file system without permissions takes the report all the same.
      if (::fchmod(fd, mode) != 0) errno = 0;
    }
  }
  if (fd >= 0) output.file = ::fdopen(fd, "w");
  if (output.file == nullptr) {
    const int reason = errno;
    if (fd >= 0) ::close(fd);
    close_and_remove(&output);
    throw cannot_open_output_file(name, reason);
  }
  return output;
}

void commit_output_file(OutputFile* output) {
  FILE* file = output->file;
  output->file = nullptr;
  errno = 0;
  int reason = 0;
  if (std::fflush(file) != 0 || std::ferror(file))
    reason = errno != 0 ? errno : EIO;
  else if (::fsync(fileno(file)) != 0 && errno != EINVAL && errno != EROFS)
    reason = errno;  // (a FIFO or a terminal has nothing to sync)
  if (std::fclose(file) != 0 && reason == 0) reason = errno != 0 ? errno : EIO;
  if (reason == 0 && !output->temporary.empty() &&
      ::rename(output->temporary.c_str(), output->name.c_str()) != 0)
    reason = errno;
  if (reason != 0) {
    close_and_remove(output);
    throw cannot_write_output(output->name, reason);
  }
  if (!output->temporary.empty()) keep_on_signals();
  output->temporary.clear();
}

void discard_output_file(OutputFile* output) { close_and_remove(output); }

}  // namespace keldo
