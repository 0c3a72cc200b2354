// The progress line of a long scan, drawn on a terminal (standard error) and nowhere else. The
// scanners add the bytes of each block they read to a counter only when a line is wanted; a
// thread of the line's own redraws it from that counter.
#ifndef KELDO_PROGRESS_H_
#define KELDO_PROGRESS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace keldo {

struct ProgressSettings {
  int fd = -1;                   // the terminal; -1: no progress line
  bool starts_mid_line = false;  // the terminal's cursor stands after other text
  int delay_ms = 1000;           // a scan shorter than this shows nothing
  int interval_ms = 250;         // between updates
};

// The progress text for `bytes` read of `total` (-1 or 0: a size not known) in `seconds`:
// "keldo: 1.5 GiB of 4.0 GiB read (37%), 812.3 MiB/s", or "keldo: 1.5 GiB read, ..." for a
// stream.
std::string progress_text(int64_t bytes, int64_t total, double seconds);

// Whether a line drawn on `terminal` would start after other text: the weighting question was
// asked there and answered from elsewhere, unless the table's line feeds went to the same
// terminal and so ended the question's line.
bool progress_starts_mid_line(bool question_asked, int answer_fd, int out_fd, int terminal);

struct ProgressState;

// Shows the progress of one scan while it lives: once the scan has run for the delay, the line
// is redrawn at every interval. It is erased when the scan ends, before anything else is
// written. Without a terminal, or without a thread to be had, it does nothing.
class ProgressLine {
 public:
  ProgressLine(const ProgressSettings& settings, int64_t total);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // What the scanners advance; nullptr when no line is shown.
  std::atomic<int64_t>* counter();

 private:
  std::unique_ptr<ProgressState> state_;  // none when no line is shown
};

}  // namespace keldo

#endif  // KELDO_PROGRESS_H_
