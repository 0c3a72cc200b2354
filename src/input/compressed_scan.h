// The scan of compressed data. A regular file that is decoded side by side (pieces of several
// frames, members or blocks, or one gzip member in stretches: decompress.h) has the text of
// each piece counted right away by the thread that decoded it, while the text is still at hand,
// into a tally of that thread's own, so that memory does not grow with the pieces. Only the
// line that runs from one piece into the next waits: each piece keeps the text before its first
// line feed and the line it ends inside, and as the pieces are done these ends are joined in
// order and counted (only those of pieces done ahead of an earlier one are kept), so that every
// record is the one a scan of the whole text gives. The tallies are then added as those of a
// regular file's ranges are.
//
// Whatever the pieces cannot tell alone sends the file back to the scan on one thread, decoded
// again from its start: a Ctrl-Z in the text (nothing after it counts), a piece whose first
// line runs on for more than kMostPieceHead bytes, a fault (met again with its own message),
// pieces that do not follow one another. --strict (the first fault in file order), a file of
// several record types (records across pieces), streams and one thread are scanned so too.
#ifndef KELDO_COMPRESSED_SCAN_H_
#define KELDO_COMPRESSED_SCAN_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "block_scan.h"
#include "decompress.h"
#include "scan.h"

namespace keldo {

// The most text before a piece's first line feed that is kept for the join.
constexpr size_t kMostPieceHead = size_t{1} << 20;

// What a piece leaves to the join: its text up to and with its first line feed (all of it when
// it holds none), and the line it ends inside, as its carry holds it then.
struct PieceEnds {
  std::string head;
  bool has_line_feed = false;
  std::string tail;
  bool tail_in_line = false;
};

// The counting of pieces' text as the decoding threads hand it over (see above). Records are
// pieces of at most 256 characters, or with kWholeLines whole lines without their line feed.
template <class Tally, class MakeVisitor, bool kWholeLines>
class CountingSink final : public TextSink {
  using Visitor = std::invoke_result_t<const MakeVisitor&, Tally*>;
  using Records = std::conditional_t<kWholeLines, WithoutLineFeed<Visitor>, Visitor>;

 public:
  CountingSink(const MakeVisitor& make_visitor, int workers)
      : make_visitor_(make_visitor), tallies_(static_cast<size_t>(workers) + 1) {
    for (int i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  }

  bool text(int worker, int64_t piece, const char* data, size_t size) override {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    Worker& w = begin(worker, piece);
    size_t from = 0;
    if (!w.ends.has_line_feed) {
      const void* lf = std::memchr(data, '\n', size);
      from = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - data) + 1 : size;
      if (std::memchr(data, kCtrlZ, from) != nullptr || w.ends.head.size() + from > kMostPieceHead)
        return stop();
      w.ends.head.append(data, from);
      w.ends.has_line_feed = lf != nullptr;
      if (from == size) return true;
    }
    if (scan_block(&w.carry, data, from, size, size, *w.records).ended) return stop();
    return true;
  }

  bool piece_done(int worker, int64_t piece) override {
    Worker& w = *workers_[static_cast<size_t>(worker)];
    PieceEnds ends;  // a piece handed over with no text has none
    if (w.piece == piece) {
      if (w.ends.has_line_feed) {
        w.ends.tail.assign(w.carry.text, static_cast<size_t>(w.carry.length));
        w.ends.tail_in_line = w.carry.in_line;
      }
      ends = std::move(w.ends);
      w.piece = -1;
    }
    std::lock_guard lock(ends_lock_);
    ends_[piece] = std::move(ends);
    // The ends that follow those joined so far are joined now, so that only the ends of
    // pieces done ahead of an earlier one are kept.
    for (auto next = ends_.begin(); next != ends_.end() && next->first == joined_; ++joined_) {
      join(next->second);
      next = ends_.erase(next);
    }
    return !stopped_.load(std::memory_order_relaxed);
  }

  // Once the whole text has been handed over: joins the pieces' ends left in order, counts
  // them, tells `source` whether the text holds records (as read_stream would have), and adds
  // every tally into *total.
  void finish(DataSource* source, Tally* total) {
    for (const auto& [piece, ends] : ends_) join(ends);
    ends_.clear();
    if (first_record_ >= 0) {
      source->records_told = true;
      source->has_records = first_record_ > 0;
    }
    if (!join_records_) join_records_.emplace(records_for(&tallies_.back()));
    finish_carry(&join_carry_, *join_records_);
    finish_visit(*join_records_);
    join_records_.reset();
    // The tallies counted into, the join's last, side by side at the front: a worker that
    // was handed no text has none (its memory never taken).
    size_t used = 0;
    for (size_t i = 0; i < workers_.size(); ++i) {
      Worker& w = *workers_[i];
      if (!w.records) continue;
      finish_visit(*w.records);
      w.records.reset();
      if (used != i) std::swap(tallies_[used], tallies_[i]);
      ++used;
    }
    if (used + 1 != tallies_.size()) std::swap(tallies_[used], tallies_.back());
    ++used;
    if constexpr (requires { add_tallies(total, tallies_.data(), used); }) {
      add_tallies(total, tallies_.data(), used);
    } else {
      for (size_t i = 0; i < used; ++i) add_tally(total, tallies_[i]);
    }
  }

 private:
  struct Worker {
    std::optional<Records> records;
    LineCarry carry{kWholeLines};
    int64_t piece = -1;
    PieceEnds ends;
  };

  Records records_for(Tally* tally) const {
    if constexpr (kWholeLines)
      return Records{make_visitor_(tally)};
    else
      return make_visitor_(tally);
  }

  // Counts the line that runs into a piece, with the piece's ends: the pieces' ends are
  // joined in order (a number passed over holds no text).
  void join(const PieceEnds& ends) {
    if (!join_records_) join_records_.emplace(records_for(&tallies_.back()));
    if (first_record_ < 0) {
      for (const char c : ends.head) {
        if (c == '\r') continue;
        first_record_ = c != kCtrlZ;
        break;
      }
    }
    carry_bytes(&join_carry_, ends.head.data(), ends.head.data() + ends.head.size(),
                *join_records_);
    if (!ends.has_line_feed) return;
    join_carry_.length = static_cast<int>(ends.tail.size());
    std::memcpy(join_carry_.text, ends.tail.data(), ends.tail.size());
    join_carry_.in_line = ends.tail_in_line;
  }

  // The worker's state for `piece`, begun afresh when the piece is new to it.
  Worker& begin(int worker, int64_t piece) {
    Worker& w = *workers_[static_cast<size_t>(worker)];
    if (!w.records) w.records.emplace(records_for(&tallies_[static_cast<size_t>(worker)]));
    if (w.piece != piece) {
      w.piece = piece;
      w.carry.length = 0;
      w.carry.in_line = false;
      w.ends = PieceEnds();
    }
    return w;
  }

  bool stop() {
    stopped_.store(true, std::memory_order_relaxed);
    return false;
  }

  const MakeVisitor& make_visitor_;
  std::vector<Tally> tallies_;  // the workers', then the join's
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stopped_{false};
  // Under ends_lock_: the ends of pieces done and not yet joined, the next piece to join, and
  // the join's records and carry; whether the text's first character that is not a carriage
  // return is one other than Ctrl-Z (-1: none met yet).
  std::mutex ends_lock_;
  std::map<int64_t, PieceEnds> ends_;
  int64_t joined_ = 0;
  std::optional<Records> join_records_;
  LineCarry join_carry_{kWholeLines};
  int first_record_ = -1;
};

// Counts the text of `source` side by side into *total, where its decoding allows it.
// kStopped: nothing was added, and the file is to be scanned again from its start.
template <bool kWholeLines, class Tally, class MakeVisitor>
SinkDecode count_pieces(DataSource* source, const MakeVisitor& make_visitor, Tally* total,
                        std::atomic<int64_t>* progress) {
  CountingSink<Tally, MakeVisitor, kWholeLines> sink(make_visitor,
                                                     source->decompressor->sink_workers());
  const SinkDecode decoded = source->decompressor->decode_to(&sink, progress);
  if (decoded == SinkDecode::kDone) sink.finish(source, total);
  return decoded;
}

// The threads scan_compressed decodes `source` on.
inline int compressed_scan_threads(const ScanOptions& options) {
  return std::min(options.threads > 0 ? options.threads : available_processors(),
                  kMaxScanThreads);
}

// Whether scan_compressed counts the text of `source` side by side: then into as many tallies
// at once as the decoder has threads, and one more for the join.
inline bool counts_side_by_side(DataSource* source, const ScanOptions& options) {
  if (!is_compressed(*source) || options.strict != nullptr || options.hierarchy != nullptr)
    return false;
  const int threads = compressed_scan_threads(options);
  if (threads < 2) return false;
  decode_on_threads(source, threads);
  return source->decompressor->decodes_side_by_side();
}

// How many tallies a scan of `source` by `plan` counts into at once, each within its share of
// a budget: one a range, or those of compressed data counted side by side.
inline int64_t scan_tallies(DataSource* source, const std::vector<ScanRange>& plan,
                            const ScanOptions& options) {
  detect_compression(source);
  if (counts_side_by_side(source, options))
    return source->decompressor->sink_workers() + 1;
  return std::max<int64_t>(1, static_cast<int64_t>(plan.size()));
}

// The compressed branch of scan_plan (scan.h).
template <class Tally, class MakeVisitor>
bool scan_compressed(DataSource* source, const ScanOptions& options,
                     const MakeVisitor& make_visitor, Tally* total) {
  ProgressLine progress(options.progress, source->compressed_size);
  const int threads = compressed_scan_threads(options);
  decode_on_threads(source, threads);
  if (options.strict == nullptr && options.hierarchy == nullptr && threads > 1) {
    const SinkDecode decoded =
        options.whole_lines
            ? count_pieces<true>(source, make_visitor, total, progress.counter())
            : count_pieces<false>(source, make_visitor, total, progress.counter());
    // Counted whole: the text held no Ctrl-Z.
    if (decoded == SinkDecode::kDone) return false;
    if (decoded == SinkDecode::kStopped) {
      restart_compressed(source);
      decode_on_threads(source, threads);
    }
  }
  CompressedProgress feed(source, progress.counter());
  StrictRange range;
  HierarchyRange household(options.hierarchy);
  const bool at_ctrl_z = with_hierarchy(make_visitor(total), &household, [&](auto visitor) {
    return scan_checked(std::move(visitor), options, &range, [&](auto& visit) {
      return scan_stream(source, visit, options.block_size, nullptr, options.whole_lines);
    });
  });
  if (options.hierarchy != nullptr) options.hierarchy->other_records = household.other;
  finish_compressed(source);
  if (options.strict != nullptr) throw_first_fault(*options.strict, &range, 1);
  return at_ctrl_z;
}

}  // namespace keldo

#endif  // KELDO_COMPRESSED_SCAN_H_
