#include "indexed_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "inflate_indexed.h"

namespace keldo {

// The pieces' text as the decoding threads hand it over, kept until the reader takes it.
struct IndexedReaderState final : TextSink {
  CompressedInput input;
  GzipIndex index;
  int threads = 1;
  std::atomic<int64_t>* counter = nullptr;

  // Text as ISA-L hands it over, at most kChunkBytes at a time, in buffers used again.
  static constexpr size_t kChunkBytes = size_t{256} << 10;
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  struct Piece {
    std::deque<Chunk> chunks;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable ready;  // wakes the reader
  std::condition_variable room;   // wakes the threads whose pieces are too far ahead
  // Under the mutex: the pieces begun and not yet read, the one the reader reads, and how the
  // decode ended.
  std::map<int64_t, Piece> pieces;
  std::vector<std::unique_ptr<char[]>> spare;
  int64_t reading = 0;
  bool stop = false, finished = false;
  IndexedDecode result = IndexedDecode::kStopped;
  std::thread thread;
  // The reader's: the chunk it hands out.
  Chunk current;
  size_t current_at = 0;
  uint64_t handed = 0;

  // A piece more than kIndexedAhead pieces ahead of the reader's waits.
  bool text(int, int64_t piece, const char* data, size_t size) override {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return stop || piece <= reading + kIndexedAhead; });
    if (stop) return false;
    for (size_t at = 0; at < size; at += kChunkBytes) {
      Chunk chunk;
      chunk.size = std::min(kChunkBytes, size - at);
      if (spare.empty()) {
        lock.unlock();
        chunk.data.reset(new char[kChunkBytes]);
        lock.lock();
      } else {
        chunk.data = std::move(spare.back());
        spare.pop_back();
      }
      std::memcpy(chunk.data.get(), data + at, chunk.size);
      pieces[piece].chunks.push_back(std::move(chunk));
    }
    if (piece == reading) ready.notify_one();
    return true;
  }

  bool piece_done(int, int64_t piece) override {
    std::lock_guard lock(mutex);
    pieces[piece].done = true;
    if (piece == reading) ready.notify_one();
    return !stop;
  }

  void run() {
    IndexedDecode ended = IndexedDecode::kStopped;
    try {
      ended = inflate_indexed(input, index, threads, this, counter);
    } catch (...) {
      ended = IndexedDecode::kStopped;  // met again by the decode on one thread
    }
    std::lock_guard lock(mutex);
    result = ended;
    finished = true;
    ready.notify_one();
  }

  size_t read(char* buffer, size_t size) {
    const auto count = static_cast<int64_t>(index.points.size());
    for (;;) {
      if (current_at < current.size) {
        const size_t n = std::min(size, current.size - current_at);
        std::memcpy(buffer, current.data.get() + current_at, n);
        current_at += n;
        handed += n;
        return n;
      }
      std::unique_lock lock(mutex);
      if (reading == count) {
        ready.wait(lock, [&] { return finished; });
        return 0;
      }
      ready.wait(lock, [&] {
        const auto at = pieces.find(reading);
        return finished ||
               (at != pieces.end() && (!at->second.chunks.empty() || at->second.done));
      });
      const auto at = pieces.find(reading);
      if (at != pieces.end() && !at->second.chunks.empty()) {
        if (current.data != nullptr) spare.push_back(std::move(current.data));
        current = std::move(at->second.chunks.front());
        at->second.chunks.pop_front();
        current_at = 0;
        continue;
      }
      if (at != pieces.end() && at->second.done) {
        pieces.erase(at);
        ++reading;
        room.notify_all();
        continue;
      }
      return 0;  // the decode ended short of this piece
    }
  }
};

IndexedReader::IndexedReader(const CompressedInput& input, GzipIndex index, int threads,
                             std::atomic<int64_t>* counter)
    : state_(std::make_unique<IndexedReaderState>()) {
  IndexedReaderState& s = *state_;
  s.input = input;
  s.index = std::move(index);
  s.threads = std::max(threads, 1);
  s.counter = counter;
  try {
    s.thread = std::thread(&IndexedReaderState::run, &s);
  } catch (const std::system_error&) {
    s.finished = true;  // no thread to be had: decoded on one
  }
}

IndexedReader::~IndexedReader() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->room.notify_all();
  }
  if (state_->thread.joinable()) state_->thread.join();
}

size_t IndexedReader::read(char* buffer, size_t size) { return state_->read(buffer, size); }

bool IndexedReader::whole() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished && state_->result == IndexedDecode::kDone &&
         state_->reading == static_cast<int64_t>(state_->index.points.size());
}

bool IndexedReader::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished && state_->result == IndexedDecode::kFailed;
}

uint64_t IndexedReader::text_handed() const { return state_->handed; }

}  // namespace keldo
