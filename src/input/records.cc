/*
 * Cuts text into records one character at a time. next_record draws on next_character, which
 * refills the buffer from a descriptor when it runs out, drops carriage returns and marks the
 * source ended at Ctrl-Z or the end of the data; that mark keeps later calls from reading again.
 */
#include "records.h"

#include "source.h"

namespace keldo {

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
  // data points into buffer's own storage: moving the source keeps it valid, but a copy would
  // still point into the original's buffer.
  source.data = source.buffer.data();
  return source;
}

// The next character of the text, carriage returns dropped; -1 once the data has ended.
static int next_character(TextSource* source) {
  for (;;) {
    if (source->ended) return -1;
    if (source->position == source->size) {
      const size_t n = source->fd < 0 ? 0
                                      : read_checked(read_block, source->fd,
                                                     source->buffer.data(),
                                                     source->buffer.size(), /*name=*/"");
      if (n == 0) {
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
    // Unsigned, so that byte 0xFF comes back as 255 and not as the -1 that means the end.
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

}  // namespace keldo
