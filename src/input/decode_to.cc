// Decompressor::decode_to: the text of a file decoded side by side handed to a sink by the
// threads that decode it (decompress.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

#include "decompress.h"
#include "decompressor_state.h"
#include "gzip_index.h"
#include "inflate_indexed.h"

namespace keldo {

namespace {

// A file of one gzip member that would be decoded in stretches (on 2 threads or more), decoded
// instead from its index in the index directory, if one is there; kNotParallel when none is
// (nothing was decoded). An index that is there but bad, or does not decode the file, is
// removed, for the decode that follows to write a new one.
SinkDecode decode_from_index(DecompressorState& s, TextSink* sink,
                             std::atomic<int64_t>* progress) {
  const int64_t header = s.stretches_after(2);
  if (header < 0 || !s.take_key()) return SinkDecode::kNotParallel;
  const std::string& dir = s.whole.index_dir;
  const std::optional<GzipIndex> index = read_gzip_index(dir, *s.key);
  if (!index) return SinkDecode::kNotParallel;
  if (index->deflate_begin != static_cast<uint64_t>(header)) {
    remove_gzip_index(dir, *s.key);
    return SinkDecode::kNotParallel;
  }
  switch (inflate_indexed(s.whole, *index, s.threads, sink,
                          progress != nullptr ? progress : &s.compressed_read)) {
    case IndexedDecode::kDone: return SinkDecode::kDone;
    case IndexedDecode::kStopped: return SinkDecode::kStopped;
    case IndexedDecode::kFailed: break;
  }
  remove_gzip_index(dir, *s.key);
  return SinkDecode::kStopped;
}

}  // namespace

int Decompressor::sink_workers() const { return state_->threads + 1; }

bool Decompressor::decodes_side_by_side() {
  DecompressorState& s = *state_;
  return s.ahead && !s.started &&
         (s.worth_pieces() || s.stretches_after() >= 0 || s.has_index());
}

SinkDecode Decompressor::decode_to(TextSink* sink, std::atomic<int64_t>* progress) {
  DecompressorState& s = *state_;
  if (!s.ahead || s.started) return SinkDecode::kNotParallel;
  if (s.worth_pieces()) {
    s.sink = sink;
    for (int i = 0; i < s.piece_threads(); ++i) {
      {
        std::lock_guard lock(s.mutex);
        ++s.sink_running;
      }
      try {
        s.workers.emplace_back(&DecompressorState::sink_pieces, &s, i);
      } catch (const std::system_error&) {
        std::lock_guard lock(s.mutex);
        --s.sink_running;
        break;  // as many threads as could be had
      }
    }
    if (s.workers.empty()) return SinkDecode::kNotParallel;
    s.started = true;
    s.wait_for_sink(progress);
    // A read from here on finds the end of the text.
    s.ahead = false;
    s.ended = true;
    return s.sink_stopped ? SinkDecode::kStopped : SinkDecode::kDone;
  }
  if (!s.whole.index_dir.empty()) {
    const SinkDecode indexed = decode_from_index(s, sink, progress);
    if (indexed != SinkDecode::kNotParallel) {
      s.started = true;
      s.ahead = false;
      s.ended = true;
      return indexed;
    }
  }
  if (!s.worth_stretches(sink, progress)) return SinkDecode::kNotParallel;
  s.started = true;
  const int64_t after = s.stretches->drain();
  const bool checked = s.stretches->whole();
  const int64_t member_end = s.stretches->member_end();
  const bool stopped = s.stretches->sink_stopped();
  if (checked && !stopped) s.write_index(member_end);
  s.stretches.reset();
  s.ahead = false;
  s.ended = true;
  if (!checked || stopped) return SinkDecode::kStopped;
  if (member_end >= s.file_size) return SinkDecode::kDone;
  // The members after the first, or bytes that begin none, decoded here as the rest of the
  // text.
  try {
    s.redo_from(member_end, progress != nullptr ? progress : &s.redo_read);
    std::unique_ptr<char[]> chunk(new char[kChunkSize]);
    for (;;) {
      const size_t n = s.decoder->decode(reinterpret_cast<unsigned char*>(chunk.get()),
                                         kChunkSize);
      if (n == 0) break;
      if (!sink->text(s.threads, after, chunk.get(), n)) return SinkDecode::kStopped;
    }
    if (!sink->piece_done(s.threads, after)) return SinkDecode::kStopped;
  } catch (...) {
    return SinkDecode::kStopped;  // met again by the decode on one thread
  }
  return SinkDecode::kDone;
}

}  // namespace keldo
