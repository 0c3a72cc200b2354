#include "inflate_stretches.h"

#include <isa-l/crc.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fatal.h"
#include "inflate_decode.h"
#include "piece_bounds.h"
#include "source.h"

namespace keldo {

namespace {

// A stretch holds at most this much text (16-bit symbols), and once the text per compressed
// byte is known later stretches are cut to about kStretchText of text: a file that compresses
// well gets shorter stretches, so that the memory a thread holds stays bounded. (A stretch
// that would hold more ends the decode in stretches.)
constexpr size_t kStretchSymbolLimit = size_t{48} << 20;
constexpr int64_t kStretchText = int64_t{4} << 20;
// The candidate boundaries a stretch tries before it gives up (damaged data has many).
constexpr int kMostTries = 64;
// The most bytes a dynamic block's header takes: 17 bits, 19 lengths of 3 bits, and 316 code
// lengths of 7 bits at most each.
constexpr size_t kMostHeader = 320;

// Reads up to `size` bytes of the file at `offset` (from input.start), fewer only at its end.
size_t read_at_most(const CompressedInput& input, int64_t offset, uint8_t* into, size_t size) {
  return decoding::read_whole_at(input, offset, into, size);
}

struct Stretch {
  int64_t index = 0;
  int64_t begin = 0, end = 0;  // its compressed bytes, file offsets from input.start
  // Decoded by one thread, read by others once `decoded`:
  bool decoded = false;
  bool found = false;  // decoded from a block boundary to a stop
  bool final = false;  // the stop is the end of the final block
  uint64_t start_bit = 0, end_bit = 0;  // file bit offsets
  SymbolBuffer<uint16_t> symbols;       // kDeflateWindow markers, then what it decoded
  // Under the mutex:
  bool joined = false;   // its start is where the text before it ends, its window known
  bool skipped = false;  // the decode before it reached past its bytes: it holds no text
  bool resolving = false, resolved = false;
  std::unique_ptr<uint8_t[]> window;  // the 32 KiB of text before it
  size_t window_known = 0;            // how many of them (fewer near the start of the text)
  // Resolved: the text, as bytes over the symbols' memory, and its CRC-32.
  size_t text_size = 0;
  uint32_t crc = 0;
  bool bad = false;  // a marker reaches before the start of the text
  // A restart point: the text before it, and its window compressed as it is resolved.
  bool point = false;
  uint64_t text_offset = 0;
  std::string packed_window;

  const char* text() const { return reinterpret_cast<const char*>(symbols.data.get()); }
};

// The byte a symbol stands for, given the window before its stretch; false for a marker of
// the window's unknown part.
inline bool resolve(uint16_t symbol, const uint8_t* window, size_t unknown, uint8_t* byte) {
  if (symbol < kMarkerBase) {
    *byte = static_cast<uint8_t>(symbol);
    return true;
  }
  const size_t i = symbol - kMarkerBase;
  *byte = window[i];
  return i >= unknown;
}

}  // namespace

int64_t gzip_header_size(const CompressedInput& input, int64_t file_size) {
  try {
    uint8_t head[10];
    if (read_at_most(input, 0, head, sizeof head) < sizeof head) return -1;
    if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || (head[3] & 0xe0) != 0) return -1;
    const unsigned flags = head[3];
    int64_t at = 10;
    if ((flags & 0x04) != 0) {
      uint8_t size[2];
      if (read_at_most(input, at, size, 2) < 2) return -1;
      at += 2 + (size[0] | (size[1] << 8));
    }
    // The name and the comment, each up to its NUL.
    for (const unsigned flag : {0x08u, 0x10u}) {
      if ((flags & flag) == 0) continue;
      for (;;) {
        uint8_t block[256];
        if (at >= file_size) return -1;
        const size_t n = read_at_most(input, at, block, sizeof block);
        if (n == 0) return -1;
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(block, 0, n));
        if (nul != nullptr) {
          at += nul - block + 1;
          break;
        }
        at += static_cast<int64_t>(n);
      }
    }
    if ((flags & 0x02) != 0) at += 2;
    return at < file_size ? at : -1;
  } catch (const FatalError&) {
    return -1;  // a read that fails: the decode on one thread meets it
  }
}

struct StretchesState {
  CompressedInput input;
  int64_t file_size;
  int64_t deflate_begin;
  int threads;
  int64_t stretch_bytes;
  std::atomic<int64_t>* counter;
  TextSink* sink = nullptr;
  uint64_t point_spacing = 0;  // 0: no restart points kept

  std::mutex mutex;
  std::condition_variable work;  // wakes the threads
  std::condition_variable ready;  // wakes the reader
  std::vector<std::thread> workers;
  // Under the mutex: the stretches not yet handed out, from the reader's on; where the next
  // stretch begins; the text and compressed bytes of those decoded, for their sizes.
  std::deque<std::unique_ptr<Stretch>> stretches;
  int64_t next_index = 0, next_begin = 0;
  int64_t decoded_text = 0, decoded_bytes = 0;
  std::vector<SymbolBuffer<uint16_t>> spare;  // of stretches handed out, to be used again
  bool stopping = false;
  // The join: the next stretch to join, the bit where the text so far ends and its last 32 KiB.
  int64_t join_index = 0;
  uint64_t join_bit = 0;
  std::unique_ptr<uint8_t[]> join_window;
  size_t join_known = 0;
  bool join_final = false;         // the final block has been joined
  uint64_t join_text = 0;          // the text before the next stretch
  uint64_t last_point = 0;         // the text before the last restart point
  // The reader's: the restart points of the stretches handed out.
  std::vector<RestartPoint> points;
  int64_t give_up_at = INT64_MAX;  // the first stretch whose text is not known good
  // The reader's: the stretch it hands out, the text handed, the CRC-32 of it.
  Stretch* current = nullptr;
  size_t current_at = 0;
  uint64_t handed = 0;
  int64_t counted = 0;  // the compressed bytes added to the count
  uint32_t crc = 0;
  bool finished = false, checked_whole = false;
  bool stopped_by_sink = false;  // under the mutex
  int64_t member_end = -1;

  Stretch* find(int64_t index) {
    if (stretches.empty() || index < stretches.front()->index) return nullptr;
    const auto i = static_cast<size_t>(index - stretches.front()->index);
    return i < stretches.size() ? stretches[i].get() : nullptr;
  }

  // Decodes a stretch from its first block boundary (the data's start for the first) to the
  // first dynamic block past its bytes, reading more bytes while a block runs past them.
  // `text_per_byte`: the text of a compressed byte, as those decoded so far show.
  void decode(Stretch& s, size_t text_per_byte) {
    std::vector<uint8_t> bytes;
    auto load = [&](int64_t upto) {
      const size_t old = bytes.size();
      const auto want = static_cast<size_t>(std::min(upto, file_size) - s.begin);
      if (want <= old) return false;
      bytes.resize(want);
      const size_t n = read_at_most(input, s.begin + static_cast<int64_t>(old), bytes.data() + old,
                                    want - old);
      bytes.resize(old + n);
      return n > 0;
    };
    const int64_t length = s.end - s.begin;
    load(s.end + std::max<int64_t>(length / 4, 4096));
    InflateOptions options;
    options.stop_bit = static_cast<uint64_t>(length) * 8;
    options.floor = s.index == 0 ? kDeflateWindow : 0;
    options.limit = kStretchSymbolLimit;
    auto run = [&](DeflateInput& in, const InflateOptions& how) {
      for (;;) {
        const InflateStop stop = inflate_blocks(in, how, s.symbols);
        if (stop != InflateStop::kOutOfInput ||
            !load(s.begin + static_cast<int64_t>(bytes.size()) * 2))
          return stop;
        in.data = bytes.data();
        in.size = bytes.size();
      }
    };
    // Room for the text the stretch is likely to hold, so that the symbols are seldom moved.
    const size_t likely = std::min(static_cast<size_t>(length) * text_per_byte + length / 8,
                                   kStretchSymbolLimit);
    auto start_at = [&](uint64_t bit) {
      s.symbols.size = 0;
      s.symbols.reserve(kDeflateWindow + likely, kStretchSymbolLimit);
      for (size_t i = 0; i < kDeflateWindow; ++i)
        s.symbols.data[i] = static_cast<uint16_t>(kMarkerBase + i);
      s.symbols.size = kDeflateWindow;
      DeflateInput in{bytes.data(), bytes.size(), bit};
      return in;
    };
    InflateStop stop = InflateStop::kInvalid;
    DeflateInput in;
    if (s.index == 0) {
      in = start_at(0);
      s.start_bit = static_cast<uint64_t>(s.begin) * 8;
      stop = run(in, options);
    } else {
      int tries = 0;
      for (uint64_t bit = 0; tries < kMostTries; ++bit) {
        const DeflateInput whole{bytes.data(), bytes.size(), 0};
        bit = find_dynamic_block(whole, bit, options.stop_bit);
        if (bit >= options.stop_bit) break;
        ++tries;
        // A boundary is taken once its first block decodes whole and another dynamic block
        // header that reads well, or the end of the data, follows it.
        in = start_at(bit);
        InflateOptions first = options;
        first.stop_bit = bit + 1;
        stop = run(in, first);
        // After a block too large, or at the data's end, no boundary is to be had here.
        if (stop == InflateStop::kFull || stop == InflateStop::kOutOfInput) break;
        // The next block's header whole in the bytes read, to be judged.
        if (in.bit / 8 + kMostHeader > bytes.size()) {
          load(s.begin + static_cast<int64_t>(in.bit / 8 + kMostHeader));
          in.data = bytes.data();
          in.size = bytes.size();
        }
        const DeflateInput after{bytes.data(), bytes.size(), 0};
        if (stop == InflateStop::kInvalid ||
            (stop == InflateStop::kBoundary && !plausible_dynamic_block(after, in.bit))) {
          stop = InflateStop::kInvalid;
          continue;
        }
        s.start_bit = static_cast<uint64_t>(s.begin) * 8 + bit;
        if (stop == InflateStop::kBoundary) stop = run(in, options);
        break;
      }
    }
    s.found = stop == InflateStop::kBoundary || stop == InflateStop::kFinal;
    s.final = stop == InflateStop::kFinal;
    s.end_bit = static_cast<uint64_t>(s.begin) * 8 + in.bit;
  }

  // Under the mutex: joins every decoded stretch that follows the text so far, the window
  // of each taken from the text before it.
  void join() {
    while (!join_final && give_up_at == INT64_MAX) {
      Stretch* s = find(join_index);
      if (s == nullptr || !s->decoded) return;
      if (join_bit >= static_cast<uint64_t>(s->end) * 8) {
        s->skipped = s->joined = true;
        ++join_index;
        continue;
      }
      if (!s->found || s->start_bit != join_bit) {
        give_up_at = join_index;
        return;
      }
      s->window.reset(new uint8_t[kDeflateWindow]);
      std::memcpy(s->window.get(), join_window.get(), kDeflateWindow);
      s->window_known = join_known;
      if (point_spacing > 0 && (join_text == 0 || join_text - last_point >= point_spacing)) {
        s->point = true;
        s->text_offset = last_point = join_text;
      }
      // The window after it: the last 32 KiB of the text before it and its own.
      const size_t made = s->symbols.size - kDeflateWindow;
      const size_t keep = std::min(made, kDeflateWindow);
      std::memmove(join_window.get(), join_window.get() + keep, kDeflateWindow - keep);
      const uint16_t* tail = s->symbols.data.get() + s->symbols.size - keep;
      uint8_t* into = join_window.get() + kDeflateWindow - keep;
      const size_t unknown = kDeflateWindow - s->window_known;
      for (size_t i = 0; i < keep; ++i) {
        if (!resolve(tail[i], s->window.get(), unknown, into + i)) {
          give_up_at = join_index;
          return;
        }
      }
      join_known = std::min(kDeflateWindow, join_known + made);
      join_text += made;
      join_bit = s->end_bit;
      join_final = s->final;
      s->joined = true;
      ++join_index;
    }
  }

  // Replaces a joined stretch's markers by its window's bytes, its text written as bytes over
  // the symbols, and takes its CRC-32. With a sink, the text is handed to it a slice at a time
  // as it is resolved, while it is at hand; false when the sink told the decode to stop.
  bool resolve_text(Stretch& s, int worker) {
    const size_t made = s.symbols.size - kDeflateWindow;
    auto* to = reinterpret_cast<uint8_t*>(s.symbols.data.get());
    constexpr size_t kSlice = size_t{128} << 10;
    s.crc = 0;
    s.bad = false;
    // Once the window is known whole, a table of the bytes of every symbol value.
    uint8_t byte_of[kMarkerBase + kDeflateWindow];
    const bool known = s.window_known == kDeflateWindow;
    if (known) {
      for (size_t v = 0; v < kMarkerBase; ++v) byte_of[v] = static_cast<uint8_t>(v);
      std::memcpy(byte_of + kMarkerBase, s.window.get(), kDeflateWindow);
    }
    for (size_t at = 0; at < made; at += kSlice) {
      const size_t end = std::min(made, at + kSlice);
      s.bad |= !resolve_slice(s, at, end, known ? byte_of : nullptr);
      s.crc = crc32_gzip_refl(s.crc, to + at, end - at);
      if (sink != nullptr && !s.bad &&
          !sink->text(worker, s.index, reinterpret_cast<const char*>(to + at), end - at))
        return false;
    }
    s.text_size = made;
    if (s.point && !s.bad && s.window_known > 0) {
      s.packed_window = pack_window(s.window.get() + kDeflateWindow - s.window_known,
                                    s.window_known);
      s.point = !s.packed_window.empty();
    }
    return sink == nullptr || s.bad || sink->piece_done(worker, s.index);
  }

  // resolve_text's work on text [begin, end); false where a marker reaches before the start of
  // the text. The bytes are written below the symbols they come from, so that slices are taken
  // front to back.
  static bool resolve_slice(Stretch& s, size_t begin, size_t made, const uint8_t* byte_of) {
    const uint16_t* from = s.symbols.data.get() + kDeflateWindow;
    auto* to = reinterpret_cast<uint8_t*>(s.symbols.data.get());
    const size_t unknown = kDeflateWindow - s.window_known;
    bool good = true;
    // Each byte is written below the symbol it comes from: in place, front to back, in runs
    // of 16, each symbol looked up in `byte_of` (given once the window is known whole).
    constexpr size_t kRun = 16;
    size_t i = begin;
    if (byte_of != nullptr) {
      for (; i + kRun <= made; i += kRun) {
#ifdef __SSE2__
        // A run of bytes only is narrowed in two vector steps.
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 8));
        const __m128i above = _mm_and_si128(_mm_or_si128(low, high), _mm_set1_epi16(-256));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(above, _mm_setzero_si128())) == 0xffff) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(low, high));
          continue;
        }
        for (size_t k = 0; k < kRun; ++k) to[i + k] = byte_of[from[i + k]];
#else
        uint16_t run[kRun];
        uint8_t bytes[kRun];
        std::memcpy(run, from + i, sizeof run);
        uint16_t any = 0;
        for (size_t k = 0; k < kRun; ++k) any |= run[k];
        if (any < kMarkerBase) {
          for (size_t k = 0; k < kRun; ++k) bytes[k] = static_cast<uint8_t>(run[k]);
        } else {
          for (size_t k = 0; k < kRun; ++k) bytes[k] = byte_of[run[k]];
        }
        std::memcpy(to + i, bytes, kRun);
#endif
      }
    }
    for (; i + kRun <= made; i += kRun) {
      uint16_t run[kRun];
      uint8_t bytes[kRun];
      std::memcpy(run, from + i, sizeof run);
      uint16_t any = 0;
      for (size_t k = 0; k < kRun; ++k) any |= run[k];
      if (any < kMarkerBase) {
        for (size_t k = 0; k < kRun; ++k) bytes[k] = static_cast<uint8_t>(run[k]);
      } else {
        for (size_t k = 0; k < kRun; ++k)
          good &= resolve(run[k], s.window.get(), unknown, bytes + k);
      }
      std::memcpy(to + i, bytes, kRun);
    }
    for (; i < made; ++i) good &= resolve(from[i], s.window.get(), unknown, to + i);
    return good;
  }

  // The next stretch to decode, cut after the last; null when there is none to cut yet.
  Stretch* cut_next() {
    const int64_t file_end = file_size;
    if (next_begin >= file_end || join_final || give_up_at != INT64_MAX) return nullptr;
    if (!stretches.empty() && next_index - stretches.front()->index > threads) return nullptr;
    // Until a stretch has shown how much text a compressed byte holds, stretches are short.
    int64_t length = std::max<int64_t>(stretch_bytes / 8, 1);
    if (decoded_bytes > 0 && decoded_text > 0) {
      const int64_t fit = kStretchText * decoded_bytes / decoded_text;
      length = std::max(std::min(stretch_bytes, fit), std::max<int64_t>(stretch_bytes / 16, 1));
    }
    auto s = std::make_unique<Stretch>();
    s->index = next_index++;
    s->begin = next_begin;
    s->end = file_end - next_begin - length < length / 2 ? file_end : next_begin + length;
    next_begin = s->end;
    stretches.push_back(std::move(s));
    return stretches.back().get();
  }

  Stretch* to_resolve() {
    for (const auto& s : stretches)
      if (s->joined && !s->skipped && !s->resolving) return s.get();
    return nullptr;
  }

  void work_loop(int worker) {
    std::unique_lock lock(mutex);
    for (;;) {
      Stretch* s = nullptr;
      work.wait(lock, [&] {
        return stopping || (s = to_resolve()) != nullptr || (s = cut_next()) != nullptr;
      });
      if (stopping) return;
      if (s->joined) {
        s->resolving = true;
        lock.unlock();
        const bool go_on = resolve_text(*s, worker);
        lock.lock();
        if (!go_on) {
          stopped_by_sink = true;
          give_up_at = std::min(give_up_at, s->index);
        }
        s->resolved = true;
        ready.notify_all();
        continue;
      }
      const size_t text_per_byte =
          decoded_bytes > 0 ? static_cast<size_t>(decoded_text / decoded_bytes) + 1 : 4;
      if (!spare.empty()) {
        s->symbols = std::move(spare.back());
        spare.pop_back();
      }
      lock.unlock();
      try {
        decode(*s, text_per_byte);
      } catch (...) {
        s->found = false;  // a read that failed: met again by the decode on one thread
      }
      lock.lock();
      s->decoded = true;
      if (s->found) {
        decoded_text += static_cast<int64_t>(s->symbols.size - kDeflateWindow);
        decoded_bytes += static_cast<int64_t>((s->end_bit - s->start_bit) / 8);
      }
      join();
      work.notify_all();
      ready.notify_all();
    }
  }

  // The reader's: the member's trailer checked against the text, once the final block's
  // stretch has been handed out.
  void check_trailer() {
    finished = true;
    const int64_t at = static_cast<int64_t>((join_bit + 7) / 8);
    uint8_t trailer[8];
    try {
      if (read_at_most(input, at, trailer, 8) < 8) return;
    } catch (const FatalError&) {
      return;
    }
    const uint32_t want_crc = trailer[0] | (trailer[1] << 8) | (trailer[2] << 16) |
                              (uint32_t{trailer[3]} << 24);
    const uint32_t want_size = trailer[4] | (trailer[5] << 8) | (trailer[6] << 16) |
                               (uint32_t{trailer[7]} << 24);
    if (want_crc != crc || want_size != static_cast<uint32_t>(handed)) return;
    checked_whole = true;
    member_end = at + 8;
    count_to(member_end);
  }

  void count_to(int64_t offset) {
    if (offset <= counted) return;
    counter->fetch_add(offset - counted, std::memory_order_relaxed);
    counted = offset;
  }

  size_t read(char* buffer, size_t size) {
    if (finished) return 0;
    std::unique_lock lock(mutex);
    for (;;) {
      if (current != nullptr && current_at < current->text_size) {
        const size_t n = std::min(size, current->text_size - current_at);
        lock.unlock();
        if (buffer != nullptr) std::memcpy(buffer, current->text() + current_at, n);
        current_at += n;
        handed += n;
        return n;
      }
      if (current != nullptr) {
        const bool final = current->final;
        spare.push_back(std::move(current->symbols));
        stretches.pop_front();
        current = nullptr;
        work.notify_all();
        if (final) {
          check_trailer();
          return 0;
        }
      }
      ready.wait(lock, [&] {
        const Stretch* s = stretches.empty() ? nullptr : stretches.front().get();
        return (s != nullptr && (s->index >= give_up_at || s->skipped || s->resolved)) ||
               (s == nullptr && next_begin >= file_size);
      });
      Stretch* s = stretches.empty() ? nullptr : stretches.front().get();
      if (s == nullptr || s->index >= give_up_at || s->bad) {
        finished = true;
        return 0;
      }
      if (s->skipped) {
        // It holds no text: the sink is told so, that the pieces after it follow.
        if (sink != nullptr) sink->piece_done(threads, s->index);
        spare.push_back(std::move(s->symbols));
        stretches.pop_front();
        work.notify_all();
        continue;
      }
      crc = static_cast<uint32_t>(crc32_combine(crc, s->crc, static_cast<z_off_t>(s->text_size)));
      if (s->point)
        points.push_back({s->start_bit, s->text_offset, static_cast<uint32_t>(s->window_known),
                          std::move(s->packed_window)});
      current = s;
      current_at = 0;
      count_to(static_cast<int64_t>(s->end_bit / 8));
    }
  }
};

InflateStretches::InflateStretches(const CompressedInput& input, int64_t file_size,
                                   int64_t deflate_begin, int threads, int64_t stretch_bytes,
                                   std::atomic<int64_t>* counter, TextSink* sink,
                                   uint64_t point_spacing)
    : state_(std::make_unique<StretchesState>()) {
  StretchesState& s = *state_;
  s.input = input;
  s.file_size = file_size;
  s.deflate_begin = deflate_begin;
  s.threads = std::max(threads, 1);
  s.stretch_bytes = std::max<int64_t>(stretch_bytes, 1);
  s.counter = counter;
  s.sink = sink;
  s.point_spacing = point_spacing;
  s.next_begin = deflate_begin;
  s.join_bit = static_cast<uint64_t>(deflate_begin) * 8;
  s.join_window.reset(new uint8_t[kDeflateWindow]());
  s.count_to(deflate_begin);
  for (int i = 0; i < s.threads; ++i) {
    try {
      s.workers.emplace_back(&StretchesState::work_loop, &s, i);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (s.workers.empty()) s.give_up_at = 0;  // no thread to be had: decoded on one
}

InflateStretches::~InflateStretches() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->work.notify_all();
  }
  for (std::thread& worker : state_->workers) worker.join();
}

size_t InflateStretches::read(char* buffer, size_t size) { return state_->read(buffer, size); }
bool InflateStretches::whole() const { return state_->checked_whole; }
int64_t InflateStretches::drain() {
  while (state_->read(nullptr, SIZE_MAX) > 0) {
  }
  std::lock_guard lock(state_->mutex);
  return state_->join_index;
}
bool InflateStretches::sink_stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped_by_sink;
}
int64_t InflateStretches::member_end() const { return state_->member_end; }
uint64_t InflateStretches::text_handed() const { return state_->handed; }
int64_t InflateStretches::bytes_counted() const { return state_->counted; }
std::vector<RestartPoint> InflateStretches::take_points() {
  if (!state_->checked_whole) return {};
  return std::move(state_->points);
}

}  // namespace keldo
