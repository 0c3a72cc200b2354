// Compressed data files: the compression that a file's first bytes show, and the decoder that
// gives its text back. A file is read as compressed only when it begins with the magic number of
// gzip, bzip2, xz or zstd, whatever its name. Every stream of it (gzip members, zstd frames,
// bzip2 and xz streams, one after another, all of the format its first bytes show) is decoded
// and checked whole: damaged data, data that ends inside a stream and bytes after the last
// stream (a stream of another format among them) are fatal, even when they come after text
// already counted. None of the libraries' headers is seen outside the .cc files that call them
// (format_decoders.cc).
#ifndef KELDO_DECOMPRESS_H_
#define KELDO_DECOMPRESS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "source.h"

namespace keldo {

enum class Compression { kNone, kGzip, kBzip2, kXz, kZstd };

// The most leading bytes that tell a compression: bzip2's "BZh", a level digit and the magic
// number of its first block (or of its end, for an empty stream), so that a text that happens
// to begin with "BZh" stays a text.
constexpr size_t kMagicBytes = 10;

// The compression whose magic number `head` begins with: `head` is the first kMagicBytes bytes
// of a file, or all of them when it is shorter. kNone: a text.
Compression compression_of(std::string_view head);

// Whether `head`, the first bytes of a file, is the beginning of a magic number: more bytes are
// needed to tell. A stream is read no further than that before its scan begins.
bool needs_more_to_tell(std::string_view head);

// The compression's name as messages show it: "gzip", "bzip2", "xz", "zstd".
const char* compression_name(Compression compression);

// Where a decoder reads the compressed bytes, through the source's own read functions, so that
// tests can hand them out in pieces.
struct CompressedInput {
  std::string name;  // the data file as given, for messages
  int fd = -1;       // not owned: the source keeps it open while the decoder lives
  ReadFunction read = read_block;
  ReadAtFunction read_at = pread_block;
  bool regular_file = false;  // read with read_at from `start`, as a regular file's text is
  int64_t start = 0;          // a regular file's first offset of the data
  int64_t end = -1;           // and where the file ended when it was taken over
  std::string head;           // a stream's first bytes, read to tell its compression
  bool decode_ahead = true;   // decode on a thread of its own while the caller scans
  // Where the restart points of a gzip file of one member are kept (gzip_index.h), to be
  // decoded side by side from them; none when empty. A warning, such as that the index cannot
  // be written, is handed to `warn`, a line without the program's name.
  std::string index_dir;
  std::function<void(const std::string&)> warn;
};

struct DecompressorState;

// Where the text of a file decoded side by side goes, straight from the threads that decode it:
// the text is cut into pieces, numbered in the order of the text from 0 (a number may be passed
// over: that piece holds no text). Each piece's text is handed over in order, in one or more
// calls of text() and then one of piece_done(), all on one thread, `worker` (0 ..
// Decompressor::sink_workers() - 1), which hands over no other piece meanwhile; pieces are
// handed over on several threads at once, in any order.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // Returns false to stop the decode.
  virtual bool text(int worker, int64_t piece, const char* data, size_t size) = 0;
  virtual bool piece_done(int worker, int64_t piece) = 0;
};

enum class SinkDecode {
  kNotParallel,  // the file is not decoded side by side: read it (nothing was decoded)
  kDone,         // all of its text was handed over, and every stream of it checked whole
  kStopped,      // stopped short: by the sink, at a fault, or where the pieces did not follow
                 // one another; the text handed over is not to be trusted, and the file is to
                 // be decoded again by a Decompressor of its own
};

// The text of one compressed file. Decoding runs ahead of the reads on a thread of its own, a
// few blocks at most, so that decoding and scanning overlap; without a thread to be had, or
// with decode_ahead off, it runs inside read.
class Decompressor {
 public:
  Decompressor(Compression compression, CompressedInput input);
  // Stops the thread and waits for it: a read of the input under way is let finish.
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Up to `size` bytes of the text, in order; 0 only at its end, once every stream has been
  // checked. Throws FatalError (corrupt_compressed_data, cannot_allocate) when the data is
  // damaged, ends inside a stream or is followed by bytes that begin no stream, after handing
  // out the text decoded before the fault.
  size_t read(char* buffer, size_t size);

  // Before the first read: a regular file of several zstd frames, of gzip members whose
  // headers give their sizes (BGZF) or of bzip2 blocks is decoded in pieces on up to `threads`
  // threads side by side, its text handed out in the same order and with the same faults as on
  // one. A piece holds whole frames, members or blocks of about `piece_bytes` compressed bytes
  // (0: 1 MiB; tests make them small). xz blocks whose headers give their sizes are decoded
  // side by side on up to `threads` threads, of any file or stream; decode_to decodes a
  // regular xz file's blocks from its indexes itself, on as many of them as fit in memory.
  // A regular file that begins with a gzip member of other kinds has that member decoded in
  // stretches of `piece_bytes` (0: 1 MiB) side by side (inflate_stretches.h), on 4 threads or
  // more; with an index directory, a file of that one member is decoded from its index there
  // instead (inflate_indexed.h, indexed_reader.h), on 2 threads or more, and one is written
  // after a decode in stretches.
  void set_threads(int threads, int64_t piece_bytes = 0);

  // Before the first read, after set_threads: decodes the whole file side by side into `sink`,
  // where its format allows it (the pieces and stretches of set_threads). The compressed bytes
  // read are added to `progress`, if given, as they are. After kDone or kStopped the
  // Decompressor is not to be read.
  SinkDecode decode_to(TextSink* sink, std::atomic<int64_t>* progress);
  // The most threads decode_to hands text over on.
  int sink_workers() const;
  // Whether decode_to would decode the file side by side (after set_threads), told from its
  // headers without decoding it.
  bool decodes_side_by_side();

  // The compressed bytes read since the last call, for the progress line.
  int64_t take_compressed_count();

 private:
  std::unique_ptr<DecompressorState> state_;
};

}  // namespace keldo

#endif  // KELDO_DECOMPRESS_H_
