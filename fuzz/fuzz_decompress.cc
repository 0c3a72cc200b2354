// Fuzz target: the bytes as a compressed data file, read back through a DataSource.
//
// Input: one byte of choices, then the file. The choices byte:
//   bit 0: decoded ahead, on the decoder's thread (else inline)
//   bit 1: a pipe (else a regular file, in memory)
//   bits 2-3: how the source hands out its bytes: as the system does, a byte at a time, or in
//             pieces of 1 to 97 bytes
//   bits 4-7: the size of the caller's reads, kReadSizes[c >> 4]
// A file that does not begin with a magic number is a text and is left alone.
//
// The file is read three times: as the choices say, as a regular file read whole and decoded
// inline, and as a regular file decoded in pieces side by side (zstd frames and sized gzip
// members, or stretches of another gzip member), on 2 + (c >> 6) threads in pieces of
// kPieceSizes[(c >> 2) & 3] compressed bytes.
// The pieces' read is held to the same as the first read.
// A fault must be a FatalError of the data file, never another exception or a crash; both reads
// must meet the same fault (or none): damaged, cut or trailed data of the same format, though the
// library's reason may differ with the sizes of the reads. Without a fault both give the same text;
// before a cut or trailing garbage, the text of the one is a beginning of the other's, since a
// decoder hands out text as far as its input lets it. (The text before damaged data is not
// compared: ISA-L hands out bytes of no meaning before it reports an invalid back-reference, and
// they differ with the output buffer.) Text beyond kMaxText is not read: the decoder is dropped
// part-way, as it is when a run stops. Nothing may be left behind: no memory, no descriptor, no
// thread.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "decompress.h"
#include "fatal.h"
#include "fuzz_support.h"
#include "source.h"

namespace {

using keldo_fuzz::fail;

constexpr const char* kName = "data.gz";
constexpr size_t kMaxText = size_t{1} << 20;
constexpr size_t kMaxInput = size_t{1} << 20;  // what a pipe is made to hold
constexpr size_t kReadSizes[16] = {65536, 1, 2, 3, 7, 13, 64, 255, 256, 257, 4096, 4097,
                                   262143, 262144, 262145, 1 << 20};

enum class Reads { kWhole, kOneByte, kPieces };

size_t piece_length(uint64_t key, size_t size) {
  key = (key + 1) * 0x9E3779B97F4A7C15u;
  return std::min<size_t>(size, 1 + (key >> 33) % 97);
}

std::atomic<uint64_t> g_reads{0};

template <Reads R>
size_t read_size(uint64_t key, size_t size) {
  if (R == Reads::kOneByte) return std::min<size_t>(size, 1);
  if (R == Reads::kPieces) return piece_length(key, size);
  return size;
}
template <Reads R>
ssize_t read_as(int fd, char* buffer, size_t size) {
  return keldo::read_block(fd, buffer, read_size<R>(g_reads++, size));
}
template <Reads R>
ssize_t read_at_as(int fd, char* buffer, size_t size, int64_t offset) {
  return keldo::pread_block(fd, buffer, read_size<R>(static_cast<uint64_t>(offset), size), offset);
}

constexpr int64_t kPieceSizes[4] = {1, 64, 4096, 65536};

struct Way {
  bool ahead = false;
  bool pipe = false;
  Reads reads = Reads::kWhole;
  size_t read_size = 65536;
  int threads = 1;
  int64_t piece_bytes = 0;
};

struct Outcome {
  bool compressed = false;
  std::string text;
  bool faulted = false;
  std::string line;     // the fault's option-mode text
  bool capped = false;  // stopped at kMaxText
};

// A descriptor holding `bytes`: a memory file, or a pipe whose write end is closed.
int descriptor_of(std::string_view bytes, bool pipe) {
  if (!pipe) {
    const int fd = ::memfd_create("keldo-fuzz-decompress", MFD_CLOEXEC);
    if (fd < 0) fail("memfd_create failed");
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) fail("cannot write the memory file");
      done += static_cast<size_t>(n);
    }
    return fd;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe failed");
  keldo_fuzz::watch_pipe(ends[0]);
  if (bytes.size() > 65536 && ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kMaxInput)) < 0)
    fail("cannot make the pipe hold %zu bytes", bytes.size());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(ends[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("cannot fill the pipe");
    done += static_cast<size_t>(n);
  }
  ::close(ends[1]);
  return ends[0];
}

Outcome read_back(std::string_view bytes, const Way& way) {
  g_reads = 0;
  keldo::DataSource source(descriptor_of(bytes, way.pipe), kName);
  switch (way.reads) {
    case Reads::kWhole: break;
    case Reads::kOneByte:
      source.read = read_as<Reads::kOneByte>;
      source.read_at = read_at_as<Reads::kOneByte>;
      break;
    case Reads::kPieces:
      source.read = read_as<Reads::kPieces>;
      source.read_at = read_at_as<Reads::kPieces>;
      break;
  }
  source.decode_ahead = way.ahead;
  Outcome outcome;
  std::vector<char> buffer(way.read_size);
  try {
    keldo::detect_compression(&source);
    keldo::decode_on_threads(&source, way.threads, way.piece_bytes);
    outcome.compressed = keldo::is_compressed(source);
    if (!outcome.compressed) return outcome;
    for (;;) {
      const ssize_t n = keldo::read_stream(&source, buffer.data(), buffer.size());
      if (n < 0 || static_cast<size_t>(n) > buffer.size()) fail("read_stream gave %zd", n);
      if (n == 0) break;
      outcome.text.append(buffer.data(), static_cast<size_t>(n));
      if (outcome.text.size() >= kMaxText) {
        outcome.capped = true;
        break;
      }
    }
  } catch (const keldo::FatalError& error) {
    outcome.faulted = true;
    outcome.line = error.line;
    if (error.line != keldo::cannot_allocate().line &&
        (!error.line.starts_with(std::string(kName) + ": ") ||
         error.message != "\nCORRUPT COMPRESSED DATA IN DATA.GZ -- KELDO ABORTING\n"))
      fail("a fault not of the data file: \"%s\" / \"%s\"", error.line.c_str(),
           error.message.c_str());
    // A fault stays: the next read meets it again.
    try {
      keldo::read_stream(&source, buffer.data(), buffer.size());
      fail("a read after the fault \"%s\" did not throw", error.line.c_str());
    } catch (const keldo::FatalError& again) {
      if (again.line != error.line)
        fail("a second read threw \"%s\" after \"%s\"", again.line.c_str(), error.line.c_str());
    }
  } catch (const std::exception& error) {
    fail("exception: %s", error.what());
  }
  return outcome;
}

// "data.gz: corrupt zstd data" of "data.gz: corrupt zstd data: REASON".
std::string_view fault_of(std::string_view line) {
  const size_t reason = line.find(": ", std::strlen(kName) + 2);
  return line.substr(0, reason);
}

const char* describe(const Way& way) {
  static std::string text;
  text = std::string(way.pipe ? "pipe" : "file") + (way.ahead ? ", ahead" : ", inline") +
         ", reads " + std::to_string(static_cast<int>(way.reads)) + ", read size " +
         std::to_string(way.read_size) + ", threads " + std::to_string(way.threads) +
         ", pieces of " + std::to_string(way.piece_bytes);
  return text.c_str();
}

// Fails unless `got` is what `want`, the file read whole and decoded inline, allows.
void compare(const Outcome& got, const Outcome& want, const Way& way);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size - 1 > kMaxInput) return 0;
  const unsigned char choices = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Way way;
  way.ahead = (choices & 1) != 0;
  way.pipe = (choices & 2) != 0;
  way.reads = static_cast<Reads>(std::min((choices >> 2) & 3, 2));
  way.read_size = kReadSizes[choices >> 4];

  const Outcome want = read_back(bytes, Way{});
  compare(read_back(bytes, way), want, way);
  Way pieces;
  pieces.ahead = true;
  pieces.threads = 2 + (choices >> 6);
  pieces.piece_bytes = kPieceSizes[(choices >> 2) & 3];
  compare(read_back(bytes, pieces), want, pieces);
  keldo_fuzz::check_descriptors("fuzz_decompress");
  keldo_fuzz::check_threads("fuzz_decompress");
  return 0;
}

namespace {

void compare(const Outcome& got, const Outcome& want, const Way& way) {
  if (got.compressed != want.compressed) fail("told apart differently: %s", describe(way));
  if (got.faulted != want.faulted || fault_of(got.line) != fault_of(want.line))
    fail("%s: fault \"%s\", read whole inline: \"%s\"", describe(way), got.line.c_str(),
         want.line.c_str());
  const bool damaged = got.line.find(": corrupt ") != std::string::npos;
  const bool same_length = !got.faulted && !got.capped && !want.capped;
  const std::string_view shorter = got.text.size() < want.text.size() ? got.text : want.text;
  const std::string_view longer = got.text.size() < want.text.size() ? want.text : got.text;
  if (!damaged &&
      ((same_length && got.text.size() != want.text.size()) || !longer.starts_with(shorter)))
    fail("%s: %zu bytes of text, read whole inline: %zu, or other bytes", describe(way),
         got.text.size(), want.text.size());
}

}  // namespace
