// The scan of a whole data source. A regular file is split into ranges, each ending just after
// a line feed, counted side by side by threads that take them in turn, each range into a tally
// of its own; the tallies are then added in file order, up to the range in which the data ended
// (a Ctrl-Z, say), so that every thread count gives the same sums. Pipes, FIFOs and small
// files are scanned serially. Compressed data decoded side by side is counted by the threads
// that decode it, else serially as the stream of its text (compressed_scan.h).
#ifndef KELDO_SCAN_H_
#define KELDO_SCAN_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <type_traits>
#include <vector>

#include "block_scan.h"
#include "hierarchy.h"
#include "progress.h"
#include "source.h"
#include "strict_check.h"

namespace keldo {

// At most this many threads scan one file: each holds a block buffer and its own tallies, and
// memory must stay small on machines with very many processors.
constexpr int kMaxScanThreads = 64;

struct ScanOptions {
  int threads = 0;                             // 0: the processors this process may run on
  int64_t min_range_bytes = int64_t{8} << 20;  // smaller files are scanned on one thread
  // A regular file is cut into this many ranges for each thread, handed out in file order as
  // threads free up, so that a thread slowed down (by others on the machine, say) holds up the
  // run by one small range at most. Each range keeps a tally of its own: for small tallies.
  int ranges_per_thread = 1;
  size_t block_size = kDefaultBlockSize;
  ProgressSettings progress;
  // --strict: these fields are checked in every record as it is counted, and the first fault
  // in file order is thrown once the scan is done.
  const std::vector<StrictField>* strict = nullptr;
  // The part of a regular file scanned: the lines that begin at offsets in [begin, limit). A
  // line that begins before `begin` belongs to the part before, so parts that tile a file
  // give each line once. Streams are scanned whole (the driver refuses a part of one).
  ScanRange part;
  // Records are whole lines of any length, handed on without their line feed, instead of
  // pieces of at most 256 characters with it.
  bool whole_lines = false;
  // A file of several record types: what the visitors see are the composite records of its
  // unit (hierarchy.h), and each scan sets its other_records.
  HierarchyScan* hierarchy = nullptr;
};

// The number of processors this process may run on (at least 1).
int available_processors();

// How to scan `source`: ranges of a regular file's part (options.part), ranges_per_thread for
// each thread (fewer for a small part, down to one), or no range at all for a stream, which is
// scanned front to back.
std::vector<ScanRange> plan_scan(const DataSource& source, const ScanOptions& options);

// Runs task(0) .. task(count - 1), each on a thread of its own where threads can be had. An
// exception thrown by a task is rethrown here after every thread has been joined.
void run_parallel(int count, const std::function<void(int)>& task);

// While a compressed source is scanned, its compressed bytes advance the progress line, whose
// total is the compressed file's size.
struct CompressedProgress {
  CompressedProgress(DataSource* scanned, std::atomic<int64_t>* counter) : source(scanned) {
    source->progress = counter;
  }
  ~CompressedProgress() { source->progress = nullptr; }
  CompressedProgress(const CompressedProgress&) = delete;
  CompressedProgress& operator=(const CompressedProgress&) = delete;
  DataSource* source;
};

// A visitor that keeps records back (to count them a batch at a time) has finish(), called once
// its records have all been visited.
template <class Visit>
void finish_visit(Visit& visit) {
  if constexpr (requires { visit.finish(); }) visit.finish();
}

// Runs `scan(visitor)` with `visit` itself, or, for a file of several record types (`range`
// not null), with `visit` behind the composite records of that range.
template <class Visit, class Scan>
auto with_hierarchy(Visit visit, HierarchyRange* range, const Scan& scan) {
  if (range == nullptr || range->scan == nullptr) return scan(std::move(visit));
  return scan(HierarchyVisit<Visit>{std::move(visit), range});
}

// Scans with `visit`, checked first under --strict (the fault noted in *range); `scan` reads
// the records into the visitor it is given.
// Whole lines reach the visitor without their line feed; the check sees them with it, so that
// it counts the lines as it does any records.
template <class Visit, class Scan>
auto scan_checked(Visit visit, const ScanOptions& options, StrictRange* range, const Scan& scan) {
  const auto scan_records = [&](auto records) {
    if (options.strict == nullptr) {
      auto result = scan(records);
      finish_visit(records);
      return result;
    }
    StrictVisit<decltype(records)> checked{std::move(records), options.strict, range};
    auto result = scan(checked);
    finish_visit(checked);
    return result;
  };
  if (!options.whole_lines) return scan_records(std::move(visit));
  return scan_records(WithoutLineFeed<Visit>{std::move(visit)});
}

// The scan of compressed data (compressed_scan.h), whatever the plan.
template <class Tally, class MakeVisitor>
bool scan_compressed(DataSource* source, const ScanOptions& options,
                     const MakeVisitor& make_visitor, Tally* total);

// Scans `source` by `plan` (from plan_scan; empty for a stream). Each range gets a Tally of its
// own, value-initialised, and the visitor `make_visitor(Tally*)` gives it; the tallies are added
// into *total with `add_tally(Tally*, const Tally&)` in file order (or all at once by
// `add_tallies(Tally*, Tally*, size_t count)`, which may take their memory, where the Tally has
// it), up to the range in
// which the data ended. A stream is counted straight into *total. The progress line, if any, is
// erased before this returns.
//
// Compressed data is told here, if it was not before the plan was made, and is scanned by
// scan_compressed whatever the plan; it is read to its end even when the text ends early (at a
// Ctrl-Z), so that a fault anywhere in it throws FatalError.
//
// A read that fails, or a regular file cut short while it is read, throws FatalError (see
// source.h). Of ranges scanned side by side, the first in file order that met one throws,
// unless the data ended (at a Ctrl-Z) in a range before it.
//
// Returns true when the data ended at a Ctrl-Z (in the part scanned): nothing after it counts.
template <class Tally, class MakeVisitor>
bool scan_plan(DataSource* source, const std::vector<ScanRange>& plan,
               const ScanOptions& options, const MakeVisitor& make_visitor, Tally* total) {
  detect_compression(source);
  if (is_compressed(*source)) return scan_compressed(source, options, make_visitor, total);
  if (plan.empty()) {
    ProgressLine progress(options.progress, source->size);
    StrictRange range;
    HierarchyRange household(options.hierarchy);
    const bool at_ctrl_z = with_hierarchy(make_visitor(total), &household, [&](auto visitor) {
      return scan_checked(std::move(visitor), options, &range, [&](auto& visit) {
        return scan_stream(source, visit, options.block_size, progress.counter(),
                           options.whole_lines);
      });
    });
    if (options.hierarchy != nullptr) options.hierarchy->other_records = household.other;
    if (options.strict != nullptr) throw_first_fault(*options.strict, &range, 1);
    return at_ctrl_z;
  }
  const int64_t part_end = std::min(options.part.limit, source->size);
  ProgressLine progress(options.progress,
                        std::max<int64_t>(0, part_end - std::max<int64_t>(0, options.part.begin)));
  std::vector<Tally> tallies(plan.size());
  std::vector<char> ended(plan.size()), at_ctrl_z(plan.size());
  std::vector<StrictRange> checks(options.strict != nullptr ? plan.size() : 0);
  std::vector<std::exception_ptr> failed(plan.size());
  std::vector<HierarchyRange> households;
  if (options.hierarchy != nullptr)
    for (const ScanRange& range : plan)
      households.emplace_back(options.hierarchy, range.begin <= 0 && range.limit > 0);
  // The threads take the ranges in file order, each the next one left as it frees up; none is
  // begun after one that ended the data or failed, since nothing after that one counts.
  const int most_threads =
      std::min(options.threads > 0 ? options.threads : available_processors(), kMaxScanThreads);
  const int threads = std::clamp(most_threads, 1, static_cast<int>(plan.size()));
  std::atomic<size_t> next_range{0};
  std::atomic<size_t> last_needed{plan.size()};
  const auto scan_one = [&](size_t i) {
    StrictRange* check = checks.empty() ? nullptr : &checks[i];
    bool ctrl_z = false;
    HierarchyRange* household = households.empty() ? nullptr : &households[i];
    try {
      ended[i] = with_hierarchy(make_visitor(&tallies[i]), household, [&](auto visitor) {
        return scan_checked(std::move(visitor), options, check, [&](auto& visit) {
          const bool range_ended = scan_range(*source, plan[i], visit, options.block_size,
                                              progress.counter(), &ctrl_z, options.whole_lines);
          if (household != nullptr && !range_ended)
            finish_household(*source, plan[i].limit, household, visit, options.whole_lines);
          return range_ended;
        });
      });
    } catch (...) {
      failed[i] = std::current_exception();
    }
    at_ctrl_z[i] = ctrl_z;
    if (ended[i] || failed[i]) {
      size_t needed = last_needed.load(std::memory_order_relaxed);
      while (i < needed && !last_needed.compare_exchange_weak(needed, i)) {
      }
    }
  };
  run_parallel(threads, [&](int) {
    for (;;) {
      const size_t i = next_range.fetch_add(1, std::memory_order_relaxed);
      if (i >= plan.size() || i > last_needed.load(std::memory_order_relaxed)) return;
      scan_one(i);
    }
  });
  size_t added = 0;
  while (added < plan.size() && !ended[added] && !failed[added]) ++added;
  // The first range in file order that failed (a read error, say) ends the run, whichever
  // thread met its fault first. The ranges after the one in which the data ended hold none of
  // it: what went wrong there is not met by a scan on one thread either.
  if (added < plan.size() && failed[added]) std::rethrow_exception(failed[added]);
  added = std::min(added + 1, plan.size());
  if (options.hierarchy != nullptr) {
    options.hierarchy->other_records = 0;
    for (size_t i = 0; i < added; ++i) options.hierarchy->other_records += households[i].other;
  }
  // A tally that has a way to add many at once (side by side, say) adds them so.
  if constexpr (requires { add_tallies(total, tallies.data(), added); }) {
    add_tallies(total, tallies.data(), added);
  } else {
    for (size_t i = 0; i < added; ++i) add_tally(total, tallies[i]);
  }
  // The ranges after the one in which the data ended were not part of it.
  if (options.strict != nullptr) throw_first_fault(*options.strict, checks.data(), added);
  return added > 0 && ended[added - 1] && at_ctrl_z[added - 1];
}

// Tells whether `source` is compressed, plans its scan and scans it, as scan_plan.
template <class Tally, class MakeVisitor>
bool scan_source(DataSource* source, const ScanOptions& options, const MakeVisitor& make_visitor,
                 Tally* total) {
  detect_compression(source);
  return scan_plan(source, plan_scan(*source, options), options, make_visitor, total);
}

}  // namespace keldo

#include "compressed_scan.h"  // scan_compressed, declared above

#endif  // KELDO_SCAN_H_
