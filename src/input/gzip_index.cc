/*
 * Keeps, as files in a directory, the restart points from which a gzip file's deflate data can be
 * picked up midway. The key made from the gzip file's size and its two ends names the index file
 * and is stored inside it too, so both must agree before an index is used. Writing packs the
 * fields least byte first with a CRC-32 after them, then renames a finished temporary file into
 * place. Reading goes the other way and takes nothing unchecked: an index that fails to parse, or
 * holds another key, is deleted and counts as absent. Each point carries its preceding text
 * compressed, which must be unpacked before use.
 */
#include "gzip_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "inflate_decode.h"
#include "piece_bounds.h"

namespace keldo {

namespace {

constexpr char kMagic[8] = {'K', 'E', 'L', 'D', 'O', 'G', 'Z', 'I'};
constexpr uint32_t kVersion = 1;
// The bytes at each end of the file whose CRC-32 goes into the key.
constexpr size_t kKeyBytes = size_t{64} << 10;
// The fixed part before the points, and each point's before its window.
constexpr size_t kHeaderBytes = 8 + 4 + 8 + 8 + 4 + 4 + 8 + 8 + 4;
// The least a point can take up, so it also bounds how many points the remaining bytes can hold.
constexpr size_t kPointBytes = 8 + 8 + 4 + 4;
// The largest file an index can be of, so that its bit offsets fit in 63 bits.
constexpr uint64_t kMostFileBytes = uint64_t{1} << 58;

uint32_t crc_of(const void* data, size_t size, uint32_t crc = 0) {
  return static_cast<uint32_t>(
      crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Writes the low `bytes` bytes of the value, least first whatever the host's order, and drops the
// rest: 0x0102 in 4 bytes becomes 02 01 00 00.
void put(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads the bytes of a buffer in turn; once one is missing every later read gives 0 and
// `ok` is false.
struct Reader {
  std::string_view bytes;
  size_t at = 0;
  bool ok = true;
  uint64_t take(int n) {
    // `at` never passes the end, so the subtraction cannot wrap, while adding a length taken from
    // the file to `at` could.
    if (!ok || bytes.size() - at < static_cast<size_t>(n)) {
      ok = false;
      return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < n; ++i)
      value |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    at += static_cast<size_t>(n);
    return value;
  }
  std::string_view take_bytes(size_t n) {
    if (!ok || bytes.size() - at < n) {
      ok = false;
      return {};
    }
    at += n;
    // A view into the buffer, not a copy: whoever keeps it longer must copy it.
    return bytes.substr(at - n, n);
  }
};

std::string path_in(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// The whole file at `path`, when it is a regular file of at most kMostIndexBytes; false when
// there is none (or it cannot be read), `bad` true when there is one that is not an index.
bool read_small_file(const std::string& path, std::string* bytes, bool* bad) {
  *bad = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool good = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // Only an oversized regular file counts as bad, which makes read_gzip_index delete it; a
  // directory or device of that name is left alone.
  if (good && (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kMostIndexBytes)) {
    good = false;
    *bad = true;
  }
  if (good) {
    bytes->resize(static_cast<size_t>(info.st_size));
    size_t have = 0;
    while (have < bytes->size()) {
      const ssize_t n = ::read(fd, bytes->data() + have, bytes->size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    bytes->resize(have);  // a file that shrank as it was read is judged as it was read
  }
  ::close(fd);
  return good;
}

// write may take only part of the bytes, so each round goes on from where the last one stopped,
// and an interrupted call is repeated.
bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The trailer is read least byte first, which puts gzip's CRC-32 in the low half and its text
// length in the high half, where parse_gzip_index looks for it.
GzipKey gzip_key(const CompressedInput& input, int64_t file_size) {
  GzipKey key;
  key.size = static_cast<uint64_t>(file_size);
  // In a file shorter than kKeyBytes both reads cover the whole of it, so the two CRCs are equal.
  const size_t ends = static_cast<size_t>(std::min<int64_t>(file_size, kKeyBytes));
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[kKeyBytes]);
  size_t n = decoding::read_whole_at(input, 0, bytes.get(), ends);
  key.head_crc = crc_of(bytes.get(), n);
  n = decoding::read_whole_at(input, file_size - static_cast<int64_t>(ends), bytes.get(), ends);
  key.tail_crc = crc_of(bytes.get(), n);
  for (size_t i = 0; i < 8 && i < n; ++i)
    key.trailer |= uint64_t{bytes[n - 8 + i]} << (8 * i);
  return key;
}

std::string gzip_index_name(const GzipKey& key) {
  char name[96];
  std::snprintf(name, sizeof name, "%016llx-%016llx-%08x%08x.gzindex",
                static_cast<unsigned long long>(key.size),
                static_cast<unsigned long long>(key.trailer), key.head_crc, key.tail_crc);
  return name;
}

// Empty on failure, which parse_gzip_index refuses for a point whose window_size is not 0. An
// empty window still packs to a few bytes, whereas a point with window_size 0 must have no packed
// bytes, so it should not be passed here.
std::string pack_window(const uint8_t* window, size_t size) {
  uLongf packed_size = compressBound(static_cast<uLong>(size));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, window,
                static_cast<uLong>(size), Z_BEST_SPEED) != Z_OK)
    return {};
  packed.resize(packed_size);
  return packed;
}

// `into` needs room for kDeflateWindow bytes whatever window_size says, as that is the limit given
// to zlib. A window that unpacks to more or fewer bytes than window_size is refused, and `into`
// may then be partly written.
bool unpack_window(const RestartPoint& point, uint8_t* into) {
  if (point.window_size > kDeflateWindow) return false;
  if (point.window_size == 0) return point.packed_window.empty();
  uLongf size = kDeflateWindow;
  const int result =
      uncompress(into, &size, reinterpret_cast<const Bytef*>(point.packed_window.data()),
                 static_cast<uLong>(point.packed_window.size()));
  return result == Z_OK && size == point.window_size;
}

// The order and widths here must match parse_gzip_index field for field; a change to either calls
// for a new kVersion.
std::string format_gzip_index(const GzipIndex& index) {
  std::string out(kMagic, sizeof kMagic);
  put(&out, kVersion, 4);
  put(&out, index.key.size, 8);
  put(&out, index.key.trailer, 8);
  put(&out, index.key.head_crc, 4);
  put(&out, index.key.tail_crc, 4);
  put(&out, index.deflate_begin, 8);
  put(&out, index.text_size, 8);
  put(&out, index.points.size(), 4);
  for (const RestartPoint& point : index.points) {
    put(&out, point.bit, 8);
    put(&out, point.text_offset, 8);
    put(&out, point.window_size, 4);
    put(&out, point.packed_window.size(), 4);
    out += point.packed_window;
  }
  put(&out, crc_of(out.data(), out.size()), 4);
  return out;
}

std::optional<GzipIndex> parse_gzip_index(std::string_view bytes) {
  // Also keeps the `size() - 4` below from wrapping.
  if (bytes.size() < kHeaderBytes + 4 || bytes.size() > kMostIndexBytes) return std::nullopt;
  if (bytes.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic))
    return std::nullopt;
  Reader crc_at{bytes, bytes.size() - 4};
  if (crc_at.take(4) != crc_of(bytes.data(), bytes.size() - 4)) return std::nullopt;
  Reader in{bytes.substr(0, bytes.size() - 4), sizeof kMagic};
  if (in.take(4) != kVersion) return std::nullopt;
  GzipIndex index;
  index.key.size = in.take(8);
  index.key.trailer = in.take(8);
  index.key.head_crc = static_cast<uint32_t>(in.take(4));
  index.key.tail_crc = static_cast<uint32_t>(in.take(4));
  index.deflate_begin = in.take(8);
  index.text_size = in.take(8);
  // Checked against the bytes left before anything is reserved, so a wrong count cannot ask for
  // huge memory: 240 bytes left allow at most 10 points.
  const uint64_t count = in.take(4);
  // The deflate data and the trailer after it lie within the file.
  if (!in.ok || index.key.size < 18 || index.key.size > kMostFileBytes ||
      index.deflate_begin < 10 || index.deflate_begin > index.key.size - 8 || count == 0 ||
      count > (in.bytes.size() - in.at) / kPointBytes)
    return std::nullopt;
  // The text's length modulo 2^32 is the trailer's.
  if (static_cast<uint32_t>(index.text_size) != static_cast<uint32_t>(index.key.trailer >> 32))
    return std::nullopt;
  // The 8-byte trailer begins here, and a point must lie before it: in a file of 1000 bytes,
  // before bit 7936.
  const uint64_t last_bit = (index.key.size - 8) * 8;
  index.points.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    RestartPoint point;
    point.bit = in.take(8);
    point.text_offset = in.take(8);
    point.window_size = static_cast<uint32_t>(in.take(4));
    const uint64_t packed = in.take(4);
    point.packed_window = std::string(in.take_bytes(static_cast<size_t>(packed)));
    if (!in.ok) return std::nullopt;
    const RestartPoint* before = index.points.empty() ? nullptr : &index.points.back();
    // The first point stands at the very start of the deflate data and text, so every text offset
    // has a point at or before it; later ones strictly increase in both bit and text offset.
    const bool in_order =
        before == nullptr
            ? point.bit == index.deflate_begin * 8 && point.text_offset == 0
            : point.bit > before->bit && point.text_offset > before->text_offset;
    // A point's window is all the text before it, up to kDeflateWindow: 100 bytes at offset 100.
    // As offsets must be below text_size, an index of an empty text is refused too.
    if (!in_order || point.bit >= last_bit || point.text_offset >= index.text_size ||
        point.window_size != std::min<uint64_t>(point.text_offset, kDeflateWindow) ||
        (point.window_size == 0) != point.packed_window.empty())
      return std::nullopt;
    index.points.push_back(std::move(point));
  }
  if (in.at != in.bytes.size()) return std::nullopt;
  return index;
}

// Measures from the last point kept, not the last one seen, and always keeps the first. With
// spacing 10, offsets 0, 4, 9, 12, 20, 25 leave 0, 12, 25. The points must be in ascending order,
// or the unsigned difference wraps.
void thin_points(std::vector<RestartPoint>* points, uint64_t spacing) {
  size_t kept = 0;
  for (size_t i = 0; i < points->size(); ++i) {
    if (kept > 0 && (*points)[i].text_offset - (*points)[kept - 1].text_offset < spacing)
      continue;
    if (kept != i) (*points)[kept] = std::move((*points)[i]);
    ++kept;
  }
  points->resize(kept);
}

// Aims at about 128 points, within limits: 2 GiB of text gives 16 MiB, and 4 GiB gives 16 MiB too,
// hence about 256 points.
uint64_t point_spacing(uint64_t text_size) {
  constexpr uint64_t kMost = uint64_t{16} << 20;
  return std::clamp<uint64_t>(text_size / 128, kLeastPointSpacing, kMost);
}

std::optional<GzipIndex> read_gzip_index(const std::string& dir, const GzipKey& key) {
  const std::string path = path_in(dir, gzip_index_name(key));
  std::string bytes;
  bool bad = false;
  if (!read_small_file(path, &bytes, &bad)) {
    if (bad) ::unlink(path.c_str());
    return std::nullopt;
  }
  std::optional<GzipIndex> index = parse_gzip_index(bytes);
  if (!index || index->key != key) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return index;
}

// Looks only for the name; read_gzip_index may still refuse what the file holds.
bool has_gzip_index(const std::string& dir, const GzipKey& key) {
  return ::access(path_in(dir, gzip_index_name(key)).c_str(), F_OK) == 0;
}

std::string write_gzip_index(const std::string& dir, const GzipIndex& index) {
  // Reads errno, so it must be called straight after the call that failed, before close or unlink
  // can change it.
  auto failed = [&](const char* what) {
    return "cannot " + std::string(what) + " the index in '" + dir + "': " +
           std::strerror(errno);
  };
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return failed("make a directory for");
  // Made in the same directory because rename cannot cross file systems; a reader thus finds the
  // old index or the complete new one, not a half-written file.
  std::string temporary = path_in(dir, ".gzindex-XXXXXX");
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return failed("write");
  const std::string bytes = format_gzip_index(index);
  // mkstemp makes it readable by its owner alone, as it stays: it holds pieces of the text.
  std::string why;
  if (!write_all(fd, bytes)) why = failed("write");
  // Some write errors show only at close; an earlier reason is kept over this one.
  if (::close(fd) != 0 && why.empty()) why = failed("write");
  if (why.empty() &&
      ::rename(temporary.c_str(), path_in(dir, gzip_index_name(index.key)).c_str()) != 0)
    why = failed("write");
  if (!why.empty()) ::unlink(temporary.c_str());
  return why;
}

void remove_gzip_index(const std::string& dir, const GzipKey& key) {
  ::unlink(path_in(dir, gzip_index_name(key)).c_str());
}

}  // namespace keldo
