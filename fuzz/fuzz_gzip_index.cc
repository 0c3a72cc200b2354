// Fuzz target: the bytes as an index file of --index-dir (gzip_index.h), against a gzip file
// the target makes once (text of fixed-column records, zlib level 6), whose own indexes the
// corpus holds.
//
// Input: a choices byte, then the index file. With bit 0 of the choices set, the file's last
// four bytes are made the CRC-32 of the rest first, so that changed bytes reach the checks
// behind it.
//
// What must hold: parse_gzip_index refuses the bytes or gives an index that formats back to
// them exactly; read_gzip_index, handed them as the file of the target's key, gives that index
// when its key is the file's, and otherwise removes the file. Decoded from any index that
// parses (on two threads), the gzip file gives its own text when the decode says it is done;
// otherwise the decode fails or stops, without a crash, and never hands over more text than the
// index says. Text beyond kMaxText stops the decode. No thread is left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "decompress.h"
#include "fuzz_support.h"
#include "gzip_index.h"
#include "inflate_indexed.h"

namespace {

using keldo_fuzz::fail;

constexpr size_t kMaxText = size_t{4} << 20;

// The gzip file's text: records of 23 bytes, some repeated from far back.
std::string fixed_text() {
  std::mt19937 random(11);
  std::string text;
  while (text.size() < (size_t{256} << 10)) {
    if (text.size() > 50000 && random() % 5 == 0) {
      text.append(text, random() % (text.size() - 200) / 23 * 23, 23);
      continue;
    }
    for (int i = 0; i < 22; ++i) text += static_cast<char>('0' + random() % (i % 4 == 0 ? 10 : 3));
    text += '\n';
  }
  return text;
}

std::string gzip_of(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Fixture {
  std::string text;
  keldo::CompressedInput input;
  keldo::GzipKey key;
};

const Fixture& fixture() {
  static const Fixture made = [] {
    keldo_fuzz::enter_scratch_directory();
    Fixture f;
    f.text = fixed_text();
    keldo_fuzz::write_file("data.gz", gzip_of(f.text));
    f.input.name = "data.gz";
    f.input.fd = ::open("data.gz", O_RDONLY | O_CLOEXEC);
    if (f.input.fd < 0) fail("cannot open data.gz");
    struct stat info {};
    ::fstat(f.input.fd, &info);
    f.input.regular_file = true;
    f.input.end = info.st_size;
    f.key = keldo::gzip_key(f.input, info.st_size);
    if (::mkdir("indexes", 0700) != 0) fail("cannot make the index directory");
    return f;
  }();
  return made;
}

class Sink final : public keldo::TextSink {
 public:
  bool text(int, int64_t piece, const char* data, size_t size) override {
    std::lock_guard lock(mutex_);
    total_ += size;
    if (total_ > kMaxText) return false;
    pieces_[piece].append(data, size);
    return true;
  }
  bool piece_done(int, int64_t) override { return true; }
  std::string joined() const {
    std::string all;
    for (const auto& [piece, text] : pieces_) all += text;
    return all;
  }
  size_t total() const { return total_; }

 private:
  std::mutex mutex_;
  std::map<int64_t, std::string> pieces_;
  size_t total_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  if (size == 0) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0 && file.size() >= 4) {
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(file.data()), static_cast<uInt>(file.size() - 4)));
    for (int i = 0; i < 4; ++i) file[file.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
  }
  const std::string_view bytes = file;
  const std::optional<keldo::GzipIndex> index = keldo::parse_gzip_index(bytes);
  if (index && keldo::format_gzip_index(*index) != bytes)
    fail("an index that parses does not format back to its bytes");

  // The same bytes as a file of the index directory, under the fixture's name.
  const std::string path = "indexes/" + keldo::gzip_index_name(f.key);
  keldo_fuzz::write_file(path.c_str(), bytes);
  const std::optional<keldo::GzipIndex> read = keldo::read_gzip_index("indexes", f.key);
  const bool ours = index && index->key == f.key;
  if (read.has_value() != ours) fail("read_gzip_index and parse_gzip_index disagree");
  if (ours && keldo::format_gzip_index(*read) != bytes) fail("read_gzip_index changed the index");
  if (!ours && ::access(path.c_str(), F_OK) == 0) fail("a bad index file was not removed");
  ::unlink(path.c_str());

  if (index) {
    Sink sink;
    std::atomic<int64_t> counter{0};
    const keldo::IndexedDecode decoded = keldo::inflate_indexed(f.input, *index, 2, &sink,
                                                                &counter);
    if (sink.total() > index->text_size && sink.total() <= kMaxText)
      fail("more text than the index holds");
    if (decoded == keldo::IndexedDecode::kDone && sink.joined() != f.text)
      fail("decoded from an index, not the file's text");
  }
  keldo_fuzz::check_threads("fuzz_gzip_index");
  return 0;
}
