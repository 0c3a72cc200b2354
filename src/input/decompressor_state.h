// The state of a Decompressor (decompress.h), seen only by the files that implement it
// (decompress.cc, decode_to.cc): the decoder of the whole file, the text decoded ahead of the
// reads, and the pieces or stretches decoded side by side.
#ifndef KELDO_DECOMPRESSOR_STATE_H_
#define KELDO_DECOMPRESSOR_STATE_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bzip2_blocks.h"
#include "decoding.h"
#include "decompress.h"
#include "fatal.h"
#include "gzip_index.h"
#include "indexed_reader.h"
#include "inflate_stretches.h"
#include "piece_bounds.h"
#include "xz_blocks.h"

namespace keldo {

namespace decoding {

// Text decoded ahead: a few slots that the decoding thread fills in turn and the reader empties
// in the same order.
inline constexpr int kSlots = 4;
inline constexpr size_t kSlotSize = size_t{256} << 10;

// ---- Pieces decoded side by side ----
//
// A regular file of several zstd frames, or of gzip members that give their sizes (BGZF's BSIZE
// field), is split into pieces at frame or member boundaries found from the headers alone, each
// piece decoded on a thread of its own by the same decoder as a whole file, and the pieces'
// text handed out in file order. A bzip2 file is split into pieces of whole blocks of one
// stream (bzip2_blocks.h), each block decoded alone. A piece that ends cleanly gives the text a
// decode of the whole file gives for its bytes. Where the headers cannot be followed (damage,
// data cut short, bytes after the last frame), the rest of the file is one last piece; a bzip2
// file whose streams cannot be followed is decoded whole on one thread. A piece that meets a
// fault is decoded again from its start (a bzip2 piece: from its stream's) to the end of the
// file on the reading thread, its text handed out already passed over: the file then meets the
// fault, and the text before it, exactly as a decode on one thread does. decode_to
// (decode_to.cc) hands each piece's text to a sink instead, from the thread that decodes it,
// and stops at the first fault. An xz file is split so only for decode_to, into pieces of whole
// blocks of one stream found from its indexes (xz_blocks.h), each block decoded alone: read in
// order, a piece behind the first would wait for the reader with 10 MiB of a block's text
// decoded (a block of `xz -T0` holds 24 MiB or more), and liblzma's threaded decoder of the
// whole file, which holds whole blocks, is then the faster.

inline constexpr size_t kChunkSize = size_t{256} << 10;     // text is handed on in chunks of this
// Held at most for one piece unread: 10 MiB, more than a frame of pzstd's holds (8 MiB), so
// that a whole frame is decoded ahead; a larger one is decoded as the reader takes its text.
inline constexpr size_t kPieceChunks = 40;

struct Chunk {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

struct Piece {
  int64_t begin = 0, end = 0;
  // Where a decoder of the whole file can begin, for the piece to be decoded again from there
  // after a fault: the piece's begin, or the start of the bzip2 stream that holds its blocks.
  int64_t restart = 0;
  size_t first_block = 0, blocks = 0;  // bzip2, xz: the blocks of the plan it holds
  std::deque<Chunk> chunks;  // decoded, not yet taken by the reader
  bool done = false;         // its decoder has stopped: at its end, or at `fault`
  std::exception_ptr fault;
};

}  // namespace decoding

using decoding::Bzip2Block;
using decoding::Chunk;
using decoding::FormatDecoder;
using decoding::InputBuffer;
using decoding::kChunkSize;
using decoding::kPieceBytes;
using decoding::kPieceChunks;
using decoding::kSlots;
using decoding::kSlotSize;
using decoding::make_decoder;
using decoding::Piece;
using decoding::piece_end;
using decoding::XzBlock;

struct DecompressorState {
  DecompressorState(Compression compression, CompressedInput input)
      : ahead(input.decode_ahead), format(compression), whole(input),
        in(std::move(input), compression, &compressed_read),
        decoder(make_decoder(compression, &in)) {}

  // ---- Pieces side by side ----

  // Whether the file is to be decoded in pieces: a regular file of more than one piece, in a
  // format whose boundaries its headers give. read_in_pieces: so, and read in order.
  bool read_in_pieces() { return format != Compression::kXz && worth_pieces(); }
  bool worth_pieces() {
    if (worth_pieces_told < 0) worth_pieces_told = tell_pieces();
    return worth_pieces_told > 0;
  }
  bool tell_pieces() {
    if (threads < 2 || !ahead || !whole.regular_file || whole.end < 0) return false;
    file_size = whole.end - whole.start;
    if (format == Compression::kBzip2) {
      if (!decoding::plan_bzip2_file(whole, file_size, threads, &bzip2_blocks) ||
          bzip2_blocks.empty())
        return false;
      Piece first;
      take_bzip2_blocks(&first);
      next_block = 0;
      return first.end < file_size;
    }
    if (format == Compression::kXz) {
      if (!decoding::plan_xz_file(whole, file_size, threads, &xz_blocks, &xz_threads))
        return false;
      Piece first;
      take_xz_blocks(&first);
      next_block = 0;
      return first.end < file_size;
    }
    if (format != Compression::kZstd && format != Compression::kGzip) return false;
    return piece_end(format, whole, 0, file_size, piece_bytes) < file_size;
  }

  // Where the deflate data of a file to be decoded in stretches begins; -1 for another file.
  // With `least_threads` below kLeastStretchThreads: were there threads enough.
  int64_t stretches_after(int least_threads = kLeastStretchThreads) {
    if (threads < least_threads || !ahead || !whole.regular_file || whole.end < 0) return -1;
    if (format != Compression::kGzip) return -1;
    file_size = whole.end - whole.start;
    if (file_size < 2 * stretch_bytes) return -1;
    return gzip_header_size(whole, file_size);
  }

  // Whether the file is one gzip member or more to be decoded in stretches (inflate_stretches.h);
  // if so, the decode is begun.
  // With an index directory, and no index of the file there yet, its restart points are kept.
  bool worth_stretches(TextSink* into = nullptr, std::atomic<int64_t>* counter = nullptr) {
    const int64_t header = stretches_after();
    if (header < 0) return false;
    deflate_begin = header;
    const bool points = !whole.index_dir.empty() && take_key() &&
                        !has_gzip_index(whole.index_dir, *key);
    // Points as far apart as the index keeps them, for a text of at least the trailer's length
    // (modulo 2^32) and the compressed size, so that few windows are compressed in vain.
    const uint64_t least_text = std::max<uint64_t>(key ? key->trailer >> 32 : 0,
                                                   static_cast<uint64_t>(file_size));
    stretches = std::make_unique<InflateStretches>(whole, file_size, header, threads,
                                                   stretch_bytes,
                                                   counter != nullptr ? counter : &compressed_read,
                                                   into, points ? point_spacing(least_text) : 0);
    return true;
  }

  // Whether the file is one the stretches would decode but for too few threads (two or more),
  // and an index of it is in the index directory: decode_to decodes it from that.
  bool has_index() {
    return !whole.index_dir.empty() && stretches_after(2) >= 0 && take_key() &&
           has_gzip_index(whole.index_dir, *key);
  }

  // The file's key, read once; false when its reads fail (no index is read or written then).
  bool take_key() {
    if (!key && !key_failed) {
      try {
        key = gzip_key(whole, file_size);
      } catch (const FatalError&) {
        key_failed = true;
      }
    }
    return key.has_value();
  }

  // After a decode in stretches checked whole: the index of the file written from its points,
  // when they were kept and the member is the whole file.
  void write_index(int64_t member_end) {
    std::vector<RestartPoint> points = stretches->take_points();
    if (points.empty() || member_end != file_size || !key) return;
    GzipIndex index;
    index.key = *key;
    index.deflate_begin = static_cast<uint64_t>(deflate_begin);
    index.text_size = stretches->text_handed();
    index.points = std::move(points);
    thin_points(&index.points, point_spacing(index.text_size));
    const std::string why = write_gzip_index(whole.index_dir, index);
    if (!why.empty() && whole.warn) whole.warn(why);
  }

  // Whether a file that would be decoded in stretches (on 2 threads or more) is read from its
  // index in the index directory instead, if one is there; if so, the decode is begun. An index
  // that is there but bad is removed.
  bool open_indexed() {
    const int64_t header = stretches_after(2);
    if (whole.index_dir.empty() || header < 0 || !take_key()) return false;
    std::optional<GzipIndex> index = read_gzip_index(whole.index_dir, *key);
    if (!index) return false;
    if (index->deflate_begin != static_cast<uint64_t>(header)) {
      remove_gzip_index(whole.index_dir, *key);
      return false;
    }
    counted_before_index = compressed_read.load(std::memory_order_relaxed);
    indexed = std::make_unique<IndexedReader>(whole, std::move(*index), threads,
                                              &compressed_read);
    return true;
  }

  // After the indexed text: the end of the file; or, where the decode from the index stopped
  // short, the whole file from its start, past the text handed out (an index that did not
  // decode the file removed).
  void end_indexed() {
    in_indexed = false;
    const bool checked = indexed->whole();
    if (indexed->failed()) remove_gzip_index(whole.index_dir, *key);
    handed = checked ? 0 : indexed->text_handed();
    indexed.reset();
    if (checked) {
      ahead = false;
      ended = true;
      return;
    }
    redo_from(0, &compressed_read,
              compressed_read.load(std::memory_order_relaxed) - counted_before_index);
  }

  // After the stretches' text: the rest of the file (members after the first, or bytes that
  // begin none) decoded here; or, where the decode in stretches stopped short, the whole file
  // from its start, past the text handed out.
  void end_stretches() {
    in_stretches = false;
    const bool checked = stretches->whole();
    const int64_t member_end = stretches->member_end();
    handed = checked ? 0 : stretches->text_handed();
    const int64_t counted_bytes = stretches->bytes_counted();
    if (checked) write_index(member_end);
    stretches.reset();
    if (checked && member_end >= file_size) {
      ahead = false;
      ended = true;
      return;
    }
    // The progress count goes on from the bytes the stretches counted.
    redo_from(checked ? member_end : 0, &compressed_read, checked ? 0 : counted_bytes);
  }

  // The next blocks of the bzip2 plan, of about piece_bytes compressed bytes, all of one stream.
  // The pieces' bytes follow one another: a piece ends where the next block begins (with its
  // stream's header, when it begins another stream), the last at the end of the file.
  void take_bzip2_blocks(Piece* piece) {
    const size_t first = next_block;
    const int64_t stream = bzip2_blocks[first].stream_begin;
    size_t end = first + 1;
    while (end < bzip2_blocks.size() && bzip2_blocks[end].stream_begin == stream &&
           bzip2_blocks[end].bit_begin - bzip2_blocks[first].bit_begin < piece_bytes * 8)
      ++end;
    piece->first_block = first;
    piece->blocks = end - first;
    piece->restart = stream;
    if (end == bzip2_blocks.size())
      piece->end = file_size;
    else if (bzip2_blocks[end].stream_begin != stream)
      piece->end = bzip2_blocks[end].stream_begin;
    else
      piece->end = bzip2_blocks[end].bit_begin / 8;
    next_block = end;
  }

  // The next blocks of the xz plan, of about piece_bytes compressed bytes and kPieceText of
  // text at most (but for one larger block), all of one stream; the pieces' bytes follow one
  // another as bzip2's do.
  void take_xz_blocks(Piece* piece) {
    const size_t first = next_block;
    const int64_t stream = xz_blocks[first].stream_begin;
    uint64_t text = xz_blocks[first].text_size;
    size_t end = first + 1;
    while (end < xz_blocks.size() && xz_blocks[end].stream_begin == stream &&
           xz_blocks[end].begin - xz_blocks[first].begin < piece_bytes &&
           text < static_cast<uint64_t>(decoding::kPieceText))
      text += xz_blocks[end++].text_size;
    piece->first_block = first;
    piece->blocks = end - first;
    if (end == xz_blocks.size())
      piece->end = file_size;
    else if (xz_blocks[end].stream_begin != stream)
      piece->end = xz_blocks[end].stream_begin;
    else
      piece->end = xz_blocks[end].begin;
    next_block = end;
  }

  // The threads that decode pieces into a sink: fewer for xz blocks whose decoders do not fit
  // in memory.
  int piece_threads() const { return format == Compression::kXz ? xz_threads : threads; }

  // A decoding thread (`changed` wakes them): takes the next piece, one more than there are
  // threads at most ahead of the reader, finds its end and decodes it into chunks, no more than
  // kPieceChunks ahead of the reader, until every piece is taken or the reader stops.
  void decode_pieces() {
    for (;;) {
      Piece* piece;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
          return stop || next_begin >= file_size ||
                 pieces.size() < static_cast<size_t>(threads) + 1;
        });
        if (stop || next_begin >= file_size) return;
        pieces.push_back(std::make_unique<Piece>());
        piece = pieces.back().get();
        piece->begin = next_begin;
        if (format == Compression::kBzip2) {
          take_bzip2_blocks(piece);
        } else {
          piece->end = piece_end(format, whole, next_begin, file_size, piece_bytes);
          piece->restart = piece->begin;
        }
        next_begin = piece->end;
        text_ready.notify_one();
      }
      decode_piece(piece);
    }
  }

  void decode_piece(Piece* piece) {
    std::exception_ptr fault;
    try {
      std::unique_ptr<InputBuffer> bytes;
      std::unique_ptr<FormatDecoder> piece_decoder;
      if (format == Compression::kBzip2) {
        piece_decoder = decoding::make_bzip2_block_decoder(
            whole, &bzip2_blocks[piece->first_block], piece->blocks, piece->begin, piece->end,
            &compressed_read);
      } else {
        CompressedInput input = whole;
        input.start = whole.start + piece->begin;
        bytes = std::make_unique<InputBuffer>(std::move(input), format, &compressed_read,
                                              piece->end - piece->begin);
        piece_decoder = make_decoder(format, bytes.get(), piece->begin == 0);
      }
      for (;;) {
        Chunk chunk;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stop || piece->chunks.size() < kPieceChunks; });
          if (stop) return;
          if (!spare.empty()) {
            chunk.data = std::move(spare.back());
            spare.pop_back();
          }
        }
        if (chunk.data == nullptr) chunk.data.reset(new char[kChunkSize]);
        chunk.size = piece_decoder->decode(reinterpret_cast<unsigned char*>(chunk.data.get()),
                                           kChunkSize);
        std::lock_guard lock(mutex);
        if (chunk.size == 0) break;
        piece->chunks.push_back(std::move(chunk));
        if (piece == pieces.front().get()) text_ready.notify_one();
      }
    } catch (...) {
      fault = std::current_exception();
    }
    std::lock_guard lock(mutex);
    piece->fault = fault;
    piece->done = true;
    text_ready.notify_one();
  }

  // A thread of decode_to: takes the next piece, decodes it and hands its text to the sink
  // chunk by chunk, until every piece is taken, or any thread meets a fault or is told to stop.
  void sink_pieces(int worker) {
    bool good = true;
    try {
      std::unique_ptr<char[]> chunk(new char[kChunkSize]);
      for (;;) {
        Piece piece;
        int64_t index;
        {
          std::lock_guard lock(mutex);
          if (stop || next_begin >= file_size) break;
          piece.begin = next_begin;
          if (format == Compression::kBzip2)
            take_bzip2_blocks(&piece);
          else if (format == Compression::kXz)
            take_xz_blocks(&piece);
          else
            piece.end = piece_end(format, whole, next_begin, file_size, piece_bytes);
          next_begin = piece.end;
          index = next_piece++;
        }
        std::unique_ptr<InputBuffer> bytes;
        std::unique_ptr<FormatDecoder> piece_decoder;
        if (format == Compression::kBzip2) {
          piece_decoder = decoding::make_bzip2_block_decoder(
              whole, &bzip2_blocks[piece.first_block], piece.blocks, piece.begin, piece.end,
              &compressed_read);
        } else if (format == Compression::kXz) {
          piece_decoder = decoding::make_xz_block_decoder(
              whole, &xz_blocks[piece.first_block], piece.blocks, piece.begin, piece.end,
              &compressed_read);
        } else {
          CompressedInput input = whole;
          input.start = whole.start + piece.begin;
          bytes = std::make_unique<InputBuffer>(std::move(input), format, &compressed_read,
                                                piece.end - piece.begin);
          piece_decoder = make_decoder(format, bytes.get(), piece.begin == 0);
        }
        for (;;) {
          const size_t n =
              piece_decoder->decode(reinterpret_cast<unsigned char*>(chunk.get()), kChunkSize);
          if (n == 0) break;
          if (!(good = sink->text(worker, index, chunk.get(), n))) break;
        }
        if (!good || !(good = sink->piece_done(worker, index))) break;
      }
    } catch (...) {
      good = false;  // met again by the decode on one thread
    }
    std::lock_guard lock(mutex);
    if (!good) stop = sink_stopped = true;
    --sink_running;
    text_ready.notify_all();
  }

  // Waits for the threads of decode_to, the progress fed meanwhile.
  void wait_for_sink(std::atomic<int64_t>* progress) {
    int64_t fed = 0;
    const auto feed = [&] {
      const int64_t now = compressed_read.load(std::memory_order_relaxed);
      if (progress != nullptr) progress->fetch_add(now - fed, std::memory_order_relaxed);
      fed = now;
    };
    {
      std::unique_lock lock(mutex);
      while (sink_running > 0) {
        text_ready.wait_for(lock, std::chrono::milliseconds(100));
        feed();
      }
    }
    for (std::thread& worker : workers) worker.join();
    workers.clear();
    feed();
    counted = fed;
  }

  void stop_threads() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      changed.notify_all();
      text_ready.notify_all();
    }
    for (std::thread& worker : workers) worker.join();
    workers.clear();
  }

  // The reader's side: the pieces' text in file order. Returns false once the text has all been
  // handed out, or when a piece met a fault and the rest is decoded here (`redo`).
  bool next_chunk() {
    std::unique_lock lock(mutex);
    if (held.data != nullptr) spare.push_back(std::move(held.data));
    for (;;) {
      text_ready.wait(lock, [&] {
        return !pieces.empty() ? !pieces.front()->chunks.empty() || pieces.front()->done
                               : next_begin >= file_size;
      });
      if (pieces.empty()) return false;
      Piece& front = *pieces.front();
      if (front.restart != handed_from) {
        handed_from = front.restart;
        handed = 0;
      }
      if (!front.chunks.empty()) {
        held = std::move(front.chunks.front());
        front.chunks.pop_front();
        handed += held.size;
        held_at = 0;
        // Only the thread of a piece that was full waits for this.
        if (front.chunks.size() + 1 == kPieceChunks) changed.notify_all();
        return true;
      }
      if (front.fault) {
        const int64_t restart = front.restart;
        lock.unlock();
        redo_from(restart);
        return false;
      }
      pieces.pop_front();
      changed.notify_all();
    }
  }

  // Decodes from `begin` to the end of the file here, as the whole file's decoder would from
  // there, passing over the text already handed out of the pieces that restart there. The
  // bytes read are counted in `counter` (none: not counted), but for the first `counted_before`.
  void redo_from(int64_t begin, std::atomic<int64_t>* counter = nullptr,
                 int64_t counted_before = 0) {
    stop_threads();
    pieces.clear();
    in_pieces = false;
    ahead = false;
    CompressedInput input = whole;
    input.start = whole.start + begin;
    redo_in = std::make_unique<InputBuffer>(std::move(input), format,
                                            counter != nullptr ? counter : &redo_read);
    redo_in->leave_uncounted(counted_before);
    decoder = make_decoder(format, redo_in.get(), begin == 0);
    std::unique_ptr<char[]> scratch(new char[kChunkSize]);
    try {
      for (uint64_t skip = handed; skip > 0;) {
        const size_t n = decoder->decode(reinterpret_cast<unsigned char*>(scratch.get()),
                                         static_cast<size_t>(std::min<uint64_t>(skip, kChunkSize)));
        if (n == 0) break;
        skip -= n;
      }
    } catch (...) {
      error = std::current_exception();
      ended = true;
    }
  }

  size_t read_pieces(char* buffer, size_t size) {
    if (held_at == held.size && !next_chunk()) return 0;
    const size_t n = std::min(size, held.size - held_at);
    std::memcpy(buffer, held.data.get() + held_at, n);
    held_at += n;
    return n;
  }

  // The decoding thread: fills each free slot in turn until the text ends or a fault is met,
  // which is handed to the reader after the text decoded before it.
  void decode_ahead() {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || filled - emptied < kSlots; });
        if (stop) return;
      }
      // The reader holds only slots below `filled`: this one is free.
      const size_t slot = static_cast<size_t>(filled % kSlots);
      size_t n = 0;
      std::exception_ptr fault;
      try {
        n = decoder->decode(reinterpret_cast<unsigned char*>(slots[slot].get()), kSlotSize);
      } catch (...) {
        fault = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (fault || n == 0) {
        error = fault;
        ended = true;
      } else {
        lengths[slot] = n;
        ++filled;
      }
      changed.notify_all();
      if (ended) return;
    }
  }

  size_t read_ahead(char* buffer, size_t size) {
    if (at == length) {
      std::unique_lock lock(mutex);
      if (holding) {
        ++emptied;
        holding = false;
        changed.notify_all();
      }
      changed.wait(lock, [&] { return filled > emptied || ended; });
      if (filled == emptied) {
        if (error) std::rethrow_exception(error);
        return 0;
      }
      const size_t slot = static_cast<size_t>(emptied % kSlots);
      current = slots[slot].get();
      length = lengths[slot];
      at = 0;
      holding = true;
    }
    const size_t n = std::min(size, length - at);
    std::memcpy(buffer, current + at, n);
    at += n;
    return n;
  }

  bool ahead;
  Compression format;
  CompressedInput whole;  // the file, as given
  std::atomic<int64_t> compressed_read{0};  // by every buffer over it but the one below
  std::atomic<int64_t> redo_read{0};        // read again after a fault, not counted twice
  InputBuffer in;
  std::unique_ptr<FormatDecoder> decoder;
  int64_t counted = 0;  // the compressed bytes taken by take_compressed_count

  std::unique_ptr<char[]> slots[kSlots];
  size_t lengths[kSlots] = {};
  std::mutex mutex;
  std::condition_variable changed;
  // Under mutex: slots filled and emptied so far, counted from the start.
  int64_t filled = 0, emptied = 0;
  bool ended = false;  // the thread has stopped: the end of the text, or `error`
  std::exception_ptr error;
  bool stop = false;
  std::thread thread;
  bool started = false;
  // The reader's side: the slot it empties.
  const char* current = nullptr;
  size_t length = 0, at = 0;
  bool holding = false;

  // Pieces side by side (threads > 1).
  int threads = 1;
  int64_t piece_bytes = kPieceBytes;
  bool in_pieces = false;
  int64_t file_size = 0;
  std::vector<std::thread> workers;
  std::condition_variable text_ready;  // wakes the reader
  // Under mutex: the pieces taken, in file order, the first the reader's; where the next one
  // begins; chunks to be used again.
  std::deque<std::unique_ptr<Piece>> pieces;
  int64_t next_begin = 0;
  std::vector<std::unique_ptr<char[]>> spare;
  // The reader's: the chunk it empties, and the text handed out so far of the pieces that
  // restart where the first does.
  Chunk held;
  size_t held_at = 0;
  uint64_t handed = 0;
  int64_t handed_from = -1;
  // bzip2: the blocks of the file, and the first not yet in a piece (under mutex).
  std::vector<Bzip2Block> bzip2_blocks;
  size_t next_block = 0;
  // xz: the blocks of the file (next_block the first not yet in a piece), and the threads that
  // fit in memory to decode them.
  std::vector<XzBlock> xz_blocks;
  int xz_threads = 0;
  std::unique_ptr<InputBuffer> redo_in;

  // decode_to: where the text goes, and the pieces' numbers handed out (under mutex).
  TextSink* sink = nullptr;
  int64_t next_piece = 0;
  int sink_running = 0;
  bool sink_stopped = false;
  int worth_pieces_told = -1;

  // A gzip member decoded in stretches.
  int64_t stretch_bytes = kStretchBytes;
  bool in_stretches = false;
  std::unique_ptr<InflateStretches> stretches;
  int64_t deflate_begin = -1;
  // The file's key, for its index.
  std::optional<GzipKey> key;
  bool key_failed = false;
  // A gzip member read from its index, and the compressed bytes counted before it began.
  bool in_indexed = false;
  std::unique_ptr<IndexedReader> indexed;
  int64_t counted_before_index = 0;
};

}  // namespace keldo

#endif  // KELDO_DECOMPRESSOR_STATE_H_
