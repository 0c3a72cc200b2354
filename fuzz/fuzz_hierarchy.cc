// Fuzz target: the records of a file of several record types, on arbitrary bytes.
//
// Input: a flags byte (its low two bits the unit, of three types; bit 2 numeric codes, else
// text; bit 3 a field of two columns, else one; bit 4 the field told by its text even where
// its byte would do; bits 5-7 the threads of the ranges, 1 to 8), a byte that places a split of
// the file, then the data text. The types are H, F and P (numbers 1, 2 and 3, or 01, 02 and 03
// in two columns) at column 1, of 9, 5 and 7 columns. The composite records a plain model makes
// of the lines (each of the unit's lines, padded or cut to its type's length, then the current
// line of each type above it), and the count of lines of no type, must be those of
// scan_memory, of the ranges of 1 to 8 threads of the file, and of two parts split at the
// placed byte, joined; a line below the top before any top-level line must be the same fatal
// error everywhere.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "block_scan.h"
#include "fatal.h"
#include "fuzz_support.h"
#include "hierarchy.h"
#include "scan.h"
#include "source.h"

namespace {

using keldo_fuzz::fail;

struct RecordList {
  std::vector<std::string> records;
};

void add_tally(RecordList* into, const RecordList& from) {
  into->records.insert(into->records.end(), from.records.begin(), from.records.end());
}

struct Collect {
  std::vector<std::string>* records;
  // A line longer than the scanners keep of a rebuilt line is compared by what they keep.
  void operator()(const char* text, int length) const {
    records->emplace_back(text, static_cast<size_t>(std::min(length, keldo::kLineCapacity)));
  }
};

Collect collect_into(RecordList* list) { return Collect{&list->records}; }

std::string padded(const std::string& text, int length) {
  std::string out = text.substr(0, static_cast<size_t>(length));
  out.resize(static_cast<size_t>(length), ' ');
  return out;
}

// What the model makes of the text: the composite records, the lines of no type, or the line
// of a fault (0 for none).
struct Model {
  std::vector<std::string> records;
  int64_t other = 0;
  long fault_line = 0;
};

// The type of a line, told by the model's own reading of its field: the text between the blanks
// around it, compared as text or as a number (a sign and digits).
int type_of(const keldo::RecordTypes& types, const std::string& line) {
  std::string field;
  for (int c = types.first_column; c <= types.last_column && c < static_cast<int>(line.size());
       ++c)
    field += line[static_cast<size_t>(c)];
  const size_t from = field.find_first_not_of(" \t");
  field = from == std::string::npos
              ? ""
              : field.substr(from, field.find_last_not_of(" \t") + 1 - from);
  for (size_t t = 0; t < types.types.size(); ++t) {
    if (types.string_codes) {
      if (field == types.types[t].code) return static_cast<int>(t);
      continue;
    }
    const size_t digits = field.starts_with('+') || field.starts_with('-') ? 1 : 0;
    if (digits == field.size() ||
        field.find_first_not_of("0123456789", digits) != std::string::npos)
      return -1;
    if (std::stoll(field) == types.types[t].number) return static_cast<int>(t);
  }
  return -1;
}

Model model(const keldo::RecordTypes& types, int unit, const std::string& text) {
  Model out;
  std::vector<std::string> current(types.types.size());
  bool top_seen = false;
  long line_number = 0;
  std::string line;
  const auto take = [&] {
    ++line_number;
    const int type = type_of(types, line);
    if (type == 0) top_seen = true;
    if (type < 0) {
      ++out.other;
    } else if (!top_seen && type <= unit) {
      if (out.fault_line == 0) out.fault_line = line_number;
    } else if (type == unit) {
      std::string record = unit == 0 ? line : padded(line, types.types[unit].length);
      for (int t = unit - 1; t >= 0 && unit > 0; --t)
        record += padded(current[static_cast<size_t>(t)],
                         types.types[static_cast<size_t>(t)].length);
      out.records.push_back(record);
    } else if (type < unit) {
      current[static_cast<size_t>(type)] = line;
      for (int below = type + 1; below < unit; ++below) current[static_cast<size_t>(below)].clear();
    }
    line.clear();
  };
  for (const char c : text.substr(0, text.find('\x1a'))) {
    if (c == '\r') continue;
    if (c == '\n') {
      take();
      continue;
    }
    if (line.size() < static_cast<size_t>(keldo::kLineCapacity)) line += c;
  }
  if (!line.empty()) take();
  return out;
}

// Runs `scan`, giving the line of its fatal error (0 for none).
template <class Scan>
long fault_of(const Scan& scan) {
  try {
    scan();
  } catch (const keldo::FatalError& error) {
    const std::string& line = error.line;
    if (line.rfind("data line ", 0) != 0 ||
        line.find("before any record of type") == std::string::npos)
      fail("an unexpected fault: %s", line.c_str());
    return std::stol(line.substr(10));
  }
  return 0;
}

void check(const char* what, const Model& want, long fault, const std::vector<std::string>& got,
           int64_t other) {
  if (fault != want.fault_line) fail("%s: fault at line %ld, the model's at %ld", what, fault,
                                     want.fault_line);
  if (fault != 0) return;
  if (got != want.records)
    fail("%s: %zu records, the model's %zu, or other ones", what, got.size(),
         want.records.size());
  if (other != want.other)
    fail("%s: %lld of other types, the model's %lld", what, static_cast<long long>(other),
         static_cast<long long>(want.other));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const int unit = (flags & 3) % 3;
  keldo::RecordTypes types;
  types.string_codes = (flags & 4) == 0;
  types.last_column = (flags & 8) != 0 ? 1 : 0;
  const bool wide = types.last_column == 1;
  if (types.string_codes)
    types.types = {{wide ? "HH" : "H", 0, 9}, {wide ? "FF" : "F", 0, 5}, {wide ? "PP" : "P", 0, 7}};
  else
    types.types = {{wide ? "01" : "1", 1, 9}, {wide ? "02" : "2", 2, 5}, {wide ? "03" : "3", 3, 7}};
  keldo::HierarchyScan hierarchy = keldo::make_hierarchy_scan(types, unit);
  if ((flags & 16) != 0) hierarchy.by_byte = false;
  const Model want = model(types, unit, text);

  {
    keldo::HierarchyRange range(&hierarchy);
    std::vector<std::string> got;
    keldo::WithoutLineFeed<keldo::HierarchyVisit<Collect>> visit{{Collect{&got}, &range}};
    const long fault = fault_of([&] {
      keldo::scan_memory(text, visit, /*whole_lines=*/true);
      keldo::finish_visit(visit);
    });
    check("scan_memory", want, fault, got, range.other);
  }

  const int fd = ::memfd_create("keldo-hierarchy", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  if (!text.empty() && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail("write failed");
  keldo::DataSource source(fd);
  // The bytes are a text whatever they begin with: compressed data is fuzz_decompress's.
  source.told = true;
  keldo::ScanOptions options;
  options.threads = 1 + (flags >> 5);
  options.min_range_bytes = 1;
  options.block_size = 64;
  options.whole_lines = true;
  options.hierarchy = &hierarchy;
  {
    RecordList merged;
    const long fault =
        fault_of([&] { keldo::scan_source(&source, options, collect_into, &merged); });
    check("the ranges of a file", want, fault, merged.records, hierarchy.other_records);
  }
  const int64_t split = text.empty() ? 0 : static_cast<int64_t>(data[1] % (text.size() + 1));
  RecordList parts;
  int64_t other = 0;
  const long fault = fault_of([&] {
    for (const keldo::ScanRange part :
         {keldo::ScanRange{0, split}, keldo::ScanRange{split, INT64_MAX}}) {
      keldo::ScanOptions one = options;
      one.part = part;
      RecordList list;
      const bool at_ctrl_z = keldo::scan_source(&source, one, collect_into, &list);
      add_tally(&parts, list);
      other += hierarchy.other_records;
      if (at_ctrl_z) break;  // the data ended: the merge adds no part after this one
    }
  });
  check("two parts", want, fault, parts.records, other);
  return 0;
}
