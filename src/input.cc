#include "input.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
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
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const int64_t size = st.st_size;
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

}  // namespace keldo
