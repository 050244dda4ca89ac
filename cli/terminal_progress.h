#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "engine/engine_records.h"

namespace kestrum::cli {

// What a progress report reads as, as the window's progress bar shows it:
// "{percent}% {phase}" with " {rate} MB/s" (one decimal) when a rate is
// known, or "{phase}" and the rate when the total is unknown.
std::string progress_text(const Progress& progress, std::optional<double> mb_per_second);

// A long job's progress on a terminal: one line on `out`, rewritten in place
// ("\r", the text, then "erase to the end of the line"), at most ten times a
// second and whenever the phase changes or a phase completes, with the rate
// since the phase began. The line is ended with a newline when the object
// goes, so the result printed after it starts on a line of its own. With
// `shown` false (no terminal on `out`) it prints nothing. `now` is the clock,
// a seam for tests. Reports come from the thread that runs the job.
class TerminalProgress {
 public:
  using Clock = std::chrono::steady_clock;

  TerminalProgress(std::ostream& out, bool shown,
                   std::function<Clock::time_point()> now = &Clock::now);
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // Shows `progress` when it is due.
  void report(const Progress& progress);

  // report() as a ProgressFn for the engine; it refers to this object, which
  // must outlive the job. Empty when nothing is shown.
  ProgressFn reporter();

 private:
  std::ostream& _out;
  bool _shown;
  std::function<Clock::time_point()> _now;
  std::optional<Phase> _phase;
  Clock::time_point _phase_start;
  std::int64_t _phase_start_done = 0;
  std::optional<Clock::time_point> _last_shown;
};

}  // namespace kestrum::cli
