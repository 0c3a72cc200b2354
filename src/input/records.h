// Data records. A data file is text: every carriage return is dropped wherever it stands and is
// not counted as a column, a Ctrl-Z ends the data, and a line is cut into records of at most
// 256 characters, its line feed included when it fits. A last line without a line feed is a
// record too.
//
// `next_record` is the plain reference reader, a character at a time. The block scanners
// (block_scan.h) yield exactly the same records, faster.
#ifndef KELDO_RECORDS_H_
#define KELDO_RECORDS_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace keldo {

constexpr int kRecordCapacity = 256;  // characters of one record, line feed included
constexpr char kCtrlZ = 26;

// The current record of the reference reader.
struct RecordBuffer {
  char text[kRecordCapacity + 1];  // zero-terminated; may hold NUL characters of its own
  int length = 0;                  // characters before the terminator
};

// Where the reference reader takes its bytes from: a memory text or a file descriptor.
struct TextSource {
  int fd = -1;
  const char* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  bool ended = false;
  std::vector<char> buffer;  // for a descriptor
};
TextSource memory_source(std::string_view text);
TextSource descriptor_source(int fd);

// Reads the next record into `record`. Returns false, without reading, once the data has ended.
// A descriptor's read that fails throws FatalError (cannot_read_file).
bool next_record(TextSource* source, RecordBuffer* record);

}  // namespace keldo

#endif  // KELDO_RECORDS_H_
