#include "input.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace keldo {

DataFile& DataFile::operator=(DataFile&& other) noexcept {
  if (this != &other) {
    close_data_file(this);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

DataFile::~DataFile() { close_data_file(this); }

void close_data_file(DataFile* file) {
  if (file->fd >= 0) ::close(file->fd);
  file->fd = -1;
}

int open_text_file(const std::string& name) {
  if (name.find('\0') != std::string::npos) return -1;
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ssize_t read_block(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t pread_block(int fd, char* buffer, size_t size, int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

FieldReader make_field_reader(int first, int last, std::vector<int16_t>* storage) {
  FieldReader field;
  field.first = first;
  field.last = last;
  if (last == first) {
    storage->resize(256);
    for (int c = 0; c < 256; ++c) {
      const char record[2] = {static_cast<char>(c), '\n'};
      (*storage)[c] = field_code(record, 2, 0, 0);
    }
    field.table = storage->data();
  } else if (last == first + 1) {
    storage->resize(65536);
    for (int pair = 0; pair < 65536; ++pair) {
      const char record[3] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF), '\n'};
      (*storage)[pair] = field_code(record, 3, 0, 1);
    }
    field.table = storage->data();
  }
  return field;
}

TextSource memory_source(std::string_view text) {
  TextSource source;
  source.data = text.data();
  source.size = text.size();
  return source;
}

TextSource descriptor_source(int fd) {
  TextSource source;
  source.fd = fd;
  source.buffer.resize(4096);
  source.data = source.buffer.data();
  return source;
}

// The next character of the text, carriage returns dropped; -1 once the data has ended.
static int next_character(TextSource* source) {
  for (;;) {
    if (source->ended) return -1;
    if (source->position == source->size) {
      const ssize_t n = source->fd < 0 ? 0 : read_block(source->fd, source->buffer.data(),
                                                        source->buffer.size());
      if (n <= 0) {
        source->ended = true;
        return -1;
      }
      source->size = static_cast<size_t>(n);
      source->position = 0;
    }
    const char c = source->data[source->position++];
    if (c == '\r') continue;
    if (c == kCtrlZ) {
      source->ended = true;
      return -1;
    }
    return static_cast<unsigned char>(c);
  }
}

bool next_record(TextSource* source, RecordBuffer* record) {
  record->length = 0;
  while (record->length < kRecordCapacity) {
    const int c = next_character(source);
    if (c < 0) break;
    record->text[record->length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  record->text[record->length] = '\0';
  return record->length > 0;
}

int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

std::vector<ScanRange> plan_scan(int fd, const ScanOptions& options) {
  const int64_t size = regular_file_size(fd);
  if (size < 0) return {};
  const int64_t most = options.threads > 0 ? options.threads : available_processors();
  const int64_t by_size = size / std::max<int64_t>(options.min_range_bytes, 1);
  const int64_t count = std::clamp<int64_t>(std::min(most, by_size), 1, kMaxScanThreads);
  std::vector<ScanRange> ranges(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    ranges[i].begin = size / count * i;
    ranges[i].limit = i + 1 < count ? size / count * (i + 1) : INT64_MAX;
  }
  return ranges;
}

void run_parallel(int count, const std::function<void(int)>& task) {
  std::vector<std::exception_ptr> errors(static_cast<size_t>(count));
  auto guarded = [&](int i) {
    try {
      task(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  int started = 1;
  for (; started < count; ++started) {
    try {
      threads.emplace_back(guarded, started);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the rest run here
    }
  }
  guarded(0);
  for (int i = started; i < count; ++i) guarded(i);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}

int64_t regular_file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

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
    const double percent =
        std::min(100.0, std::floor(100.0 * static_cast<double>(bytes) / static_cast<double>(total)));
    char share[16];
    std::snprintf(share, sizeof share, " (%.0f%%)", percent);
    text += " of " + size_text(static_cast<double>(total)) + " read" + share;
  } else {
    text += " read";
  }
  if (seconds > 0.0) text += ", " + size_text(static_cast<double>(bytes) / seconds) + "/s";
  return text;
}

ProgressLine::ProgressLine(const ProgressSettings& settings, int64_t total)
    : settings_(settings), total_(total) {
  if (settings_.fd < 0) return;
  try {
    thread_ = std::thread(&ProgressLine::run, this);
  } catch (const std::system_error&) {
    // No thread to be had: the scan runs without a progress line.
  }
}

ProgressLine::~ProgressLine() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (width_ > 0) {
    std::string erase = "\r";
    erase.append(width_, ' ');
    erase += '\r';
    write_terminal(erase);
  }
}

void ProgressLine::run() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto stopped = [this] { return stop_; };
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_until(lock, start + std::chrono::milliseconds(settings_.delay_ms), stopped))
    return;
  for (;;) {
    lock.unlock();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    draw(progress_text(bytes_read_.load(std::memory_order_relaxed), total_, seconds));
    lock.lock();
    if (wake_.wait_for(lock, std::chrono::milliseconds(settings_.interval_ms), stopped)) return;
  }
}

void ProgressLine::draw(std::string_view text) {
  // The line must not wrap, or the carriage return would redraw only its last part.
  struct winsize size {};
  if (::ioctl(settings_.fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    text = text.substr(0, std::min<size_t>(text.size(), size.ws_col - 1u));
  std::string line;
  if (width_ == 0 && settings_.starts_mid_line) line += '\n';
  line += '\r';
  line += text;
  if (text.size() < width_) line.append(width_ - text.size(), ' ');
  width_ = std::max(width_, text.size());
  write_terminal(line);
}

void ProgressLine::write_terminal(std::string_view text) {
  // The line is only a help to the eye: a failed write leaves it out and nothing else.
  while (!text.empty()) {
    const ssize_t n = ::write(settings_.fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace keldo
