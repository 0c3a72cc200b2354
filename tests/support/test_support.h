// Helpers shared by the unit tests: output captured in memory, scratch files and directories,
// pipes filled by a thread, pseudo-terminals, the records of a text as the reference reader
// gives them, texts full of what the scanners must get right, and the check of a fatal error's
// two forms.
#ifndef KELDO_TEST_SUPPORT_H_
#define KELDO_TEST_SUPPORT_H_

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fatal.h"
#include "records.h"
#include "settings.h"
#include "source.h"

namespace keldo {

// A FILE* that writes into memory.
struct Capture {
  Capture() : file(::open_memstream(&buffer, &size)) {
    if (file == nullptr) throw std::runtime_error("open_memstream failed");
  }
  ~Capture() {
    std::fclose(file);
    std::free(buffer);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string text() {
    std::fflush(file);
    return std::string(buffer, size);
  }
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file;
};

// Writes `text` to the file `path`, byte for byte, replacing what it held.
inline void write_file(const std::string& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

// A fresh regular file holding `text`, removed when dropped.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view text) {
    std::string name = (std::filesystem::temp_directory_path() / "keldo_test_XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path_ = name;
    write_file(path_, text);
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

  // A new read-only descriptor at the file's start; the caller closes it.
  int open_descriptor() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path_);
    return fd;
  }

  // A data source of a new descriptor at the file's start.
  DataSource source() const { return DataSource(open_descriptor()); }

 private:
  std::string path_;
};

// The read end of a pipe that `*writer` fills with `text` and then closes; join the writer
// after the read end has been closed.
inline int pipe_holding(std::string text, std::thread* writer) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const int write_fd = fds[1];
  *writer = std::thread([write_fd, text = std::move(text)] {
    // A reader that stops at a Ctrl-Z closes its end early: the write then fails, no signal.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(write_fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(write_fd);
  });
  return fds[0];
}

// A pipe holding `text`, its read end owned here.
struct PipeFeed {
  explicit PipeFeed(std::string text) : read_fd(pipe_holding(std::move(text), &writer)) {}
  ~PipeFeed() {
    ::close(read_fd);  // a writer still blocked then fails and ends
    writer.join();
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  // A data source of a new descriptor on the read end; drop it before the feed.
  DataSource source() const {
    const int fd = ::dup(read_fd);
    if (fd < 0) throw std::runtime_error("dup failed");
    return DataSource(fd);
  }

  std::thread writer;
  int read_fd;
};

// A fresh directory, the current one while the object lives; removed with what it holds.
struct ScratchDirectory {
  ScratchDirectory() : old_dir(std::filesystem::current_path()) {
    char name[] = "/tmp/keldo_test_XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = name;
    std::filesystem::current_path(path);
  }
  ~ScratchDirectory() {
    std::filesystem::current_path(old_dir);
    std::filesystem::remove_all(path);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::filesystem::path old_dir;
  std::string path;
};

// A pseudo-terminal: what is written on `terminal` is read back from `master`.
struct PseudoTerminal {
  PseudoTerminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    terminal = open_terminal();
  }
  ~PseudoTerminal() {
    if (terminal >= 0) ::close(terminal);
    if (master >= 0) ::close(master);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool available() const { return terminal >= 0; }

  // A new descriptor on the same terminal, or -1; the caller closes it.
  int open_terminal() const {
    const char* name = ::ptsname(master);
    return name != nullptr ? ::open(name, O_RDWR | O_NOCTTY) : -1;
  }

  // What reaches the terminal, waiting up to `wait_ms` for the first bytes and then until
  // 50 ms pass without more, or at most a second.
  std::string drain(int wait_ms) {
    std::string text;
    pollfd ready{master, POLLIN, 0};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (::poll(&ready, 1, text.empty() ? wait_ms : 50) > 0) {
      if (!text.empty() && std::chrono::steady_clock::now() > give_up) break;
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  // Reads what reaches the terminal into `*shown` until it holds `wanted`, or for at most
  // `timeout_ms`. Returns whether it does.
  bool read_until(std::string* shown, std::string_view wanted, int timeout_ms) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd ready{master, POLLIN, 0};
    while (shown->find(wanted) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up || ::poll(&ready, 1, 50) < 0) return false;
      if ((ready.revents & POLLIN) == 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) return false;
      shown->append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  int master = -1;
  int terminal = -1;
};

using Records = std::vector<std::string>;

// Every record of `text` as the reference reader gives it.
inline Records reference_records(std::string_view text) {
  TextSource source = memory_source(text);
  RecordBuffer record;
  Records records;
  while (next_record(&source, &record))
    records.emplace_back(record.text, static_cast<size_t>(record.length));
  return records;
}

// A scanner visitor that keeps every record it is handed.
struct Collect {
  Records* records;
  void operator()(const char* text, int length) const {
    records->emplace_back(text, static_cast<size_t>(length));
  }
};

// The records of a scan as its tally: the ranges' lists are joined in file order.
struct RecordList {
  Records records;
};

inline void add_tally(RecordList* into, const RecordList& from) {
  into->records.insert(into->records.end(), from.records.begin(), from.records.end());
}

inline Collect collect_into(RecordList* list) { return Collect{&list->records}; }

// `call` throws FatalError with these two forms of its message.
inline void ExpectFatal(const std::function<void()>& call, const std::string& classic,
                 const std::string& line) {
  try {
    call();
    ADD_FAILURE() << "no fatal error; expected: " << line;
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message, classic);
    EXPECT_EQ(error.line, line);
  }
}

// Texts full of what the scanners must get right: line feeds, carriage returns, Ctrl-Z, NUL
// characters, and lines around and over 256 characters, often across block boundaries.
inline std::string random_text(std::mt19937* rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  const int pieces = std::uniform_int_distribution<int>(0, 40)(*rng);
  const bool with_ctrl_z = percent(*rng) < 40;
  std::string text;
  for (int i = 0; i < pieces; ++i) {
    const int kind = percent(*rng);
    if (kind < 12) {
      // A long line, around the record capacity or far over it.
      static const int kLengths[] = {254, 255, 256, 257, 300, 511, 512, 513, 700};
      const int length = kLengths[std::uniform_int_distribution<int>(0, 8)(*rng)];
      std::string line(static_cast<size_t>(length), 'L');
      if (percent(*rng) < 50)
        line[std::uniform_int_distribution<size_t>(0, line.size() - 1)(*rng)] = '\r';
      text += line;
      if (percent(*rng) < 80) text += percent(*rng) < 30 ? "\r\n" : "\n";
    } else {
      // A short stretch of unusual bytes and ordinary ones.
      static const char kBytes[] = {'\n', '\n', '\n', '\r', '\0', '1', '2', ' ', 'x'};
      const int length = std::uniform_int_distribution<int>(0, 12)(*rng);
      for (int k = 0; k < length; ++k)
        text += kBytes[std::uniform_int_distribution<int>(0, 8)(*rng)];
      if (with_ctrl_z && percent(*rng) < 4) text += kCtrlZ;
    }
  }
  return text;
}

// The settings of a parameter text whose file line opens no data file.
inline TabulationSettings settings_without_data(const std::string& parameters) {
  TabulationSettings settings;
  ParameterFileOptions options;
  options.open_data_file = false;
  read_parameter_text(parameters, &settings, options);
  return settings;
}

// The text of a compressed file holding `bytes`, read as a scan on one thread reads it while
// its pieces are decoded on `threads` threads (pieces of about `piece_bytes`; 0: the default),
// up to the fault that ended it, if one did.
struct ThreadedRead {
  std::string text;
  std::optional<FatalError> fault;
};

inline ThreadedRead read_on_threads(const std::string& bytes, int threads,
                                    int64_t piece_bytes = 0) {
  const ScratchFile file(bytes);
  DataSource source(file.open_descriptor(), "survey.dat");
  ThreadedRead got;
  detect_compression(&source);
  decode_on_threads(&source, threads, piece_bytes);
  std::string buffer(70000, '\0');
  try {
    while (const ssize_t n = read_stream(&source, buffer.data(), buffer.size()))
      got.text.append(buffer.data(), static_cast<size_t>(n));
  } catch (const FatalError& error) {
    got.fault = error;
  }
  close_source(&source);
  return got;
}

}  // namespace keldo

#endif  // KELDO_TEST_SUPPORT_H_
