// Fuzz target: data records and field codes on arbitrary bytes and column ranges.
//
// Input: two bytes (big-endian) for the first column and two for the last, each taken modulo
// 301 (0..300, 0-based), one byte for the scan (its low four bits pick a block size, its high
// four bits one to sixteen ranges), then the data text. The reference reader next_record gives
// the records; scan_memory, scan_stream with the small block size, and the ranges of plan_scan
// scanned by scan_plan (each range on a thread of its own, the ranges' records joined in file
// order up to the range in which the data ended) must each give exactly the same records.
// field_code is taken on every record held in a buffer of exactly its length, so that a read
// outside the record is an AddressSanitizer report, and read_field (the field reader by table)
// must give the same code. Lines of one length go through the scanners' fixed-length runs, which
// check over 4 KiB of lines at a time: some seed inputs hold runs that long. The same scanners
// reading whole lines must give the lines of a plain model, and line_field_code and the line
// field reader the same code of each.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "block_scan.h"
#include "case_fields.h"
#include "fields.h"
#include "fuzz_support.h"
#include "records.h"
#include "scan.h"
#include "source.h"

namespace {

using keldo_fuzz::fail;

constexpr size_t kBlockSizes[16] = {1,  2,  3,   4,   5,   7,   8,    16,
                                    31, 64, 255, 256, 257, 511, 4096, 65536};

// Checks each record it is handed against the reference records, in order.
struct RecordCheck {
  const char* scanner;
  const std::vector<std::string>* want;
  size_t next = 0;
  bool whole_lines = false;  // records of any length, an empty one too
  void operator()(const char* text, int length) {
    if (length < (whole_lines ? 0 : 1) || (!whole_lines && length > keldo::kRecordCapacity))
      fail("%s: a record of %d characters", scanner, length);
    if (next >= want->size())
      fail("%s: record %zu is one too many (%d characters)", scanner, next, length);
    const std::string& expected = (*want)[next];
    if (static_cast<size_t>(length) != expected.size() ||
        std::memcmp(text, expected.data(), expected.size()) != 0)
      fail("%s: record %zu has %d characters, the reference record %zu", scanner, next, length,
           expected.size());
    ++next;
  }
  void finish() const {
    if (next != want->size())
      fail("%s: %zu records, the reference reader %zu", scanner, next, want->size());
  }
};

// The records of the ranges of a scan, joined in file order by scan_plan.
struct RecordList {
  std::vector<std::string> records;
};

void add_tally(RecordList* into, const RecordList& from) {
  into->records.insert(into->records.end(), from.records.begin(), from.records.end());
}

std::vector<std::string> reference_records(keldo::TextSource source) {
  std::vector<std::string> records;
  keldo::RecordBuffer record;
  while (keldo::next_record(&source, &record)) {
    if (record.text[record.length] != '\0') fail("next_record left no terminator");
    records.emplace_back(record.text, static_cast<size_t>(record.length));
  }
  if (keldo::next_record(&source, &record)) fail("next_record read on after the end");
  return records;
}

// The records of whole lines: each line up to the first Ctrl-Z, carriage returns dropped,
// without its line feed; a last line without one when anything of it is left.
std::vector<std::string> whole_line_records(std::string_view text) {
  text = text.substr(0, text.find(keldo::kCtrlZ));
  std::vector<std::string> records;
  std::string line;
  for (const char c : text) {
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    records.push_back(line);
    line.clear();
  }
  if (!line.empty()) records.push_back(line);
  return records;
}

// line_field_code and the line field reader on a buffer of exactly the record's length.
void check_line_codes(const std::string& record, int first, int last) {
  const int length = static_cast<int>(record.size());
  std::unique_ptr<char[]> exact(new char[record.size() + 1]);
  std::memcpy(exact.get(), record.data(), record.size());
  const int pairs[][2] = {{first, last}, {first, first}, {first, first + 1}};
  for (const auto& pair : pairs) {
    const int64_t code = keldo::line_field_code(exact.get(), length, pair[0], pair[1]);
    if (pair[0] >= length && code != keldo::kBlankCode) fail("a field past the line has a code");
    if (pair[1] - pair[0] > 1) continue;
    static std::map<std::pair<int, int>, std::unique_ptr<std::pair<std::vector<int16_t>,
                                                                    keldo::CodeField>>>
        fields;
    auto& made = fields[{pair[0], pair[1]}];
    if (made == nullptr) {
      made = std::make_unique<std::pair<std::vector<int16_t>, keldo::CodeField>>();
      made->second.lines = true;
      made->second.reader = keldo::make_line_field_reader(pair[0], pair[1], &made->first);
    }
    const int64_t by_reader = keldo::read_code(made->second, exact.get(), length);
    if (by_reader != code)
      fail("columns %d..%d of a line of %d: the reader %lld, line_field_code %lld", pair[0],
           pair[1], length, static_cast<long long>(by_reader), static_cast<long long>(code));
  }
}

// The field reader of columns first..last, made once for each pair of columns: its table
// depends on nothing else.
const keldo::FieldReader& field_reader(int first, int last) {
  struct Made {
    std::vector<int16_t> storage;
    keldo::FieldReader reader;
  };
  static std::map<std::pair<int, int>, std::unique_ptr<Made>> made;
  std::unique_ptr<Made>& entry = made[{first, last}];
  if (entry == nullptr) {
    entry = std::make_unique<Made>();
    entry->reader = keldo::make_field_reader(first, last, &entry->storage);
  }
  return entry->reader;
}

// field_code and read_field on a buffer of exactly the record's length: the same code, and no
// read outside the record.
void check_field_codes(const std::string& record, int first, int last) {
  const int length = static_cast<int>(record.size());
  std::unique_ptr<char[]> exact(new char[record.size()]);
  std::memcpy(exact.get(), record.data(), record.size());
  const int pairs[][2] = {{first, last}, {last, first}, {first, first}, {first, first + 1}};
  for (const auto& pair : pairs) {
    const int16_t code = keldo::field_code(exact.get(), length, pair[0], pair[1]);
    // A field beyond the record has no text.
    if (pair[0] >= length && code != 0) fail("a field past the record reads as %d", code);
    const int16_t by_reader =
        keldo::read_field(field_reader(pair[0], pair[1]), exact.get(), length);
    if (by_reader != code)
      fail("columns %d..%d of a record of %d: read_field %d, field_code %d", pair[0], pair[1],
           length, by_reader, code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t head[5] = {};
  const size_t head_size = size < 5 ? size : 5;
  if (head_size > 0) std::memcpy(head, data, head_size);
  const int first = ((head[0] << 8) | head[1]) % 301;
  const int last = ((head[2] << 8) | head[3]) % 301;
  const size_t block_size = kBlockSizes[head[4] & 15];
  const int range_count = 1 + (head[4] >> 4);

  // An exact-size copy of the data text, so that a read past its end is reported.
  const size_t text_size = size - head_size;
  std::unique_ptr<char[]> copy(new char[text_size]);
  if (text_size > 0) std::memcpy(copy.get(), data + head_size, text_size);
  const std::string_view text(copy.get(), text_size);

  const std::vector<std::string> want = reference_records(keldo::memory_source(text));
  for (const std::string& record : want) check_field_codes(record, first, last);

  RecordCheck from_memory{"scan_memory", &want};
  keldo::scan_memory(text, from_memory);
  from_memory.finish();

  const int fd = ::memfd_create("keldo-data", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  if (text_size > 0 && ::write(fd, text.data(), text_size) != static_cast<ssize_t>(text_size))
    fail("cannot fill the data memory file");
  // The data file, filled: its size is taken as it is handed over.
  keldo::DataSource source(fd);

  if (::lseek(source.fd, 0, SEEK_SET) != 0) fail("cannot rewind");
  if (reference_records(keldo::descriptor_source(source.fd)) != want)
    fail("next_record differs between memory and a descriptor");

  if (::lseek(source.fd, 0, SEEK_SET) != 0) fail("cannot rewind");
  RecordCheck from_stream{"scan_stream", &want};
  keldo::scan_stream(&source, from_stream, block_size);
  from_stream.finish();

  // The ranges of a parallel scan, joined by scan_plan.
  keldo::ScanOptions options;
  options.threads = range_count;
  options.min_range_bytes = 1;
  options.block_size = block_size;
  const std::vector<keldo::ScanRange> ranges = keldo::plan_scan(source, options);
  if (ranges.empty()) fail("plan_scan gave no range for a regular file");
  if (ranges.size() > static_cast<size_t>(range_count))
    fail("plan_scan gave %zu ranges for %d threads", ranges.size(), range_count);
  // The bytes are a text whatever they begin with: compressed data is fuzz_decompress's.
  source.told = true;
  RecordList joined;
  const auto make_visitor = [](RecordList* list) {
    return [list](const char* record, int length) {
      list->records.emplace_back(record, static_cast<size_t>(length));
    };
  };
  keldo::scan_plan(&source, ranges, options, make_visitor, &joined);
  RecordCheck from_ranges{"scan_plan", &want};
  for (const std::string& record : joined.records)
    from_ranges(record.data(), static_cast<int>(record.size()));
  from_ranges.finish();

  // The same scanners reading whole lines.
  const std::vector<std::string> lines = whole_line_records(text);
  for (const std::string& line : lines) check_line_codes(line, first, last);
  RecordCheck lines_from_memory{"scan_memory, whole lines", &lines, 0, true};
  keldo::WithoutLineFeed<RecordCheck&> memory_lines{lines_from_memory};
  keldo::scan_memory(text, memory_lines, /*whole_lines=*/true);
  lines_from_memory.finish();
  if (::lseek(source.fd, 0, SEEK_SET) != 0) fail("cannot rewind");
  RecordCheck lines_from_stream{"scan_stream, whole lines", &lines, 0, true};
  keldo::WithoutLineFeed<RecordCheck&> stream_lines{lines_from_stream};
  keldo::scan_stream(&source, stream_lines, block_size, nullptr, /*whole_lines=*/true);
  lines_from_stream.finish();
  options.whole_lines = true;
  RecordList joined_lines;
  keldo::scan_plan(&source, ranges, options, make_visitor, &joined_lines);
  RecordCheck lines_from_ranges{"scan_plan, whole lines", &lines, 0, true};
  for (const std::string& record : joined_lines.records)
    lines_from_ranges(record.data(), static_cast<int>(record.size()));
  lines_from_ranges.finish();

  keldo::close_source(&source);
  keldo_fuzz::check_descriptors("fuzz_records");
  return 0;
}
