/*
 * Formats how much of an input has been read and draws it as one self-overwriting terminal line
 * from a background thread. The constructor starts the thread; run_progress waits out the delay,
 * then reads the shared counter, builds the text and draws it at intervals until told to stop. The
 * destructor sets the stop flag, joins the thread and only then erases the line, so the two never
 * write at once.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace keldo {

// A size in bytes, in binary units with one decimal: "512 B", "1.5 KiB", "812.3 MiB".
static std::string size_text(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  while (bytes >= 1024.0 && unit < 6) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  else
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string progress_text(int64_t bytes, int64_t total, double seconds) {
  std::string text = "keldo: " + size_text(static_cast<double>(bytes));
  if (total > 0) {
    // Rounded down and capped: 999 of 1000 shows 99%, and 2000 of 1000, a file that grew, shows
    // 100%.
    const double percent = std::min(
        100.0, std::floor(100.0 * static_cast<double>(bytes) / static_cast<double>(total)));
    char share[16];
    std::snprintf(share, sizeof share, " (%.0f%%)", percent);
    text += " of " + size_text(static_cast<double>(total)) + " read" + share;
  } else {
    text += " read";
  }
  if (seconds > 0.0) text += ", " + size_text(static_cast<double>(bytes) / seconds) + "/s";
  return text;
}

// Two descriptors opened separately on one terminal match by device number; st_rdev identifies
// device files only, hence the isatty tests first.
static bool same_terminal(int a, int b) {
  struct stat sa, sb;
  return ::isatty(a) && ::isatty(b) && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

bool progress_starts_mid_line(bool question_asked, int answer_fd, int out_fd, int terminal) {
  return question_asked && !::isatty(answer_fd) && !same_terminal(out_fd, terminal);
}

// settings and total are set before the thread starts and only read afterwards, so they need no
// lock. width belongs to the thread until it is joined, then to the destructor.
struct ProgressState {
  ProgressSettings settings;
  int64_t total;
  std::atomic<int64_t> bytes_read{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;  // under mutex
  size_t width = 0;   // characters of the widest line drawn; 0 until one is
  std::thread thread;
};

static void write_terminal(int fd, std::string_view text) {
  // The line is only a help to the eye: a failed write leaves it out and nothing else.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

static void draw(ProgressState* state, std::string_view text) {
  // The line must not wrap, or the carriage return would redraw only its last part.
  struct winsize size {};
  // An 80-column terminal gets at most 79 characters of text; where the width cannot be learned
  // the text goes out uncut.
  if (::ioctl(state->settings.fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    text = text.substr(0, std::min<size_t>(text.size(), size.ws_col - 1u));
  std::string line;
  if (state->width == 0 && state->settings.starts_mid_line) line += '\n';
  line += '\r';
  line += text;
  // Blanks cover what a longer earlier line left behind: 36 characters after 40 add four.
  if (text.size() < state->width) line.append(state->width - text.size(), ' ');
  state->width = std::max(state->width, text.size());
  write_terminal(state->settings.fd, line);
}

static void run_progress(ProgressState* state) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto stopped = [state] { return state->stop; };
  std::unique_lock<std::mutex> lock(state->mutex);
  if (state->wake.wait_until(lock, start + std::chrono::milliseconds(state->settings.delay_ms),
                             stopped))
    return;
  for (;;) {
    // Drawing happens unlocked, so a slow terminal does not keep the destructor from setting stop.
    lock.unlock();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    draw(state,
         progress_text(state->bytes_read.load(std::memory_order_relaxed), state->total, seconds));
    lock.lock();
    if (state->wake.wait_for(lock, std::chrono::milliseconds(state->settings.interval_ms),
                             stopped))
      return;
  }
}

ProgressLine::ProgressLine(const ProgressSettings& settings, int64_t total) {
  if (settings.fd < 0) return;
  auto state = std::make_unique<ProgressState>();
  state->settings = settings;
  state->total = total;
  try {
    state->thread = std::thread(run_progress, state.get());
  } catch (const std::system_error&) {
    return;  // no thread to be had: the scan runs without a progress line
  }
  // Moving the unique_ptr leaves the state at the same address, so the pointer the thread holds
  // stays valid.
  state_ = std::move(state);
}

ProgressLine::~ProgressLine() {
  if (state_ == nullptr) return;
  {
    // Without the lock, stop could be set and the wake sent between the thread's test and its
    // sleep, and join would then wait out the delay or interval.
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
  if (state_->width > 0) {
    std::string erase = "\r";
    erase.append(state_->width, ' ');
    erase += '\r';
    write_terminal(state_->settings.fd, erase);
  }
}

std::atomic<int64_t>* ProgressLine::counter() {
  return state_ != nullptr ? &state_->bytes_read : nullptr;
}

}  // namespace keldo
