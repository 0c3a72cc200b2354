// Helpers shared by the unit tests: output captured in memory and pipes filled by a thread.
#ifndef KELDO_TEST_SUPPORT_H_
#define KELDO_TEST_SUPPORT_H_

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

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

// Writes `text` to the file `name`, byte for byte.
inline void write_file(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

}  // namespace keldo

#endif  // KELDO_TEST_SUPPORT_H_
