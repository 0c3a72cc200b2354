// The reading roof: reads a file as KELDO's scan of a regular file does, and does nothing else.
//
//   keldo_bench_read FILE [BLOCK_KIB]
//
// The file is split into as many ranges as there are processors this process may run on (at
// most 64, and none under 8 MiB), each read on a thread of its own with pread, in blocks of
// BLOCK_KIB KiB (default 256) into a page-aligned buffer from page-aligned offsets. No byte read
// is looked at: the time is what reading alone costs, the most that any scan can hope for.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

// Reads [begin, end) of fd in blocks; returns the bytes read.
int64_t read_range(int fd, int64_t begin, int64_t end, size_t block_size) {
  char* block = static_cast<char*>(::operator new(block_size, std::align_val_t{4096}));
  int64_t total = 0;
  for (int64_t offset = begin - begin % 4096; offset < end;) {
    const ssize_t n = ::pread(fd, block, block_size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += n;
    total += n;
  }
  ::operator delete(block, std::align_val_t{4096});
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FILE [BLOCK_KIB]\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 1;
  }
  const size_t block_size = static_cast<size_t>(argc == 3 ? std::atol(argv[2]) : 256) << 10;
  if (block_size == 0) {
    std::fprintf(stderr, "%s: the block size must be at least 1 KiB\n", argv[0]);
    return 2;
  }
  const int64_t size = st.st_size;
  const int64_t count =
      std::clamp<int64_t>(std::min<int64_t>(processors(), size >> 23), 1, 64);
  std::vector<int64_t> got(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int64_t i = 1; i < count; ++i)
    threads.emplace_back([&, i] {
      got[i] = read_range(fd, size / count * i, i + 1 < count ? size / count * (i + 1) : size,
                          block_size);
    });
  got[0] = read_range(fd, 0, count > 1 ? size / count : size, block_size);
  for (std::thread& thread : threads) thread.join();
  int64_t total = 0;
  for (const int64_t n : got) total += n;
  // The bytes read, past each range's end to the block's: a check that the reads happened.
  std::printf("%lld bytes read on %lld threads\n", static_cast<long long>(total),
              static_cast<long long>(count));
  ::close(fd);
  return 0;
}
