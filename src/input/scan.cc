#include "scan.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace keldo {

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

std::vector<ScanRange> plan_scan(const DataSource& source, const ScanOptions& options) {
  if (!is_regular_file(source)) return {};
  // The bytes [begin, end) are shared out; the last range keeps the part's limit, so that the
  // lines of a file that grows after it was opened still count in a whole-file scan.
  const int64_t begin = std::max<int64_t>(0, options.part.begin);
  const int64_t end = std::max(begin, std::min(source.size, options.part.limit));
  const int64_t size = end - begin;
  const int64_t threads = std::min<int64_t>(
      options.threads > 0 ? options.threads : available_processors(), kMaxScanThreads);
  const int64_t per_thread = std::max(options.ranges_per_thread, 1);
  const int64_t by_size = size / std::max<int64_t>(options.min_range_bytes, 1);
  const int64_t count = std::max<int64_t>(1, std::min(threads * per_thread, by_size));
  std::vector<ScanRange> ranges(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    ranges[i].begin = begin + size / count * i;
    ranges[i].limit = i + 1 < count ? begin + size / count * (i + 1) : options.part.limit;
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
