#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine_records.h"

namespace kestrum::cli {

// The progress of a write to several drives on a terminal: a line each,
// "{device}: {progress_text}" with the drive's rate since its phase began,
// and ", ended" after the last figure of a drive that has ended. The lines
// are drawn anew in place (the cursor moved back up over them) at most ten
// times a second and whenever a drive changes phase, completes one or ends;
// the cursor stays below them, so what is printed next starts on a line of
// its own. With `shown` false it prints nothing. `now` is the clock, a seam
// for tests. Reports come one at a time, from any thread.
class DrivesTerminalProgress {
 public:
  using Clock = std::chrono::steady_clock;

  DrivesTerminalProgress(std::ostream& out, bool shown, std::vector<std::string> devices,
                         std::function<Clock::time_point()> now = &Clock::now);
  DrivesTerminalProgress(const DrivesTerminalProgress&) = delete;
  DrivesTerminalProgress& operator=(const DrivesTerminalProgress&) = delete;

  // Takes the report of drive `drive` (nullopt: it has ended) and draws the
  // lines when due.
  void report(std::size_t drive, const std::optional<Progress>& progress);

  // report() for the engine; it refers to this object, which must outlive
  // the job. Empty when nothing is shown.
  DrivesProgressFn reporter();

 private:
  struct Line {
    std::string device;
    std::optional<Progress> last;
    Clock::time_point phase_start;
    std::int64_t phase_start_done = 0;
    std::optional<double> rate;
    bool ended = false;
  };
  void _draw();

  std::ostream& _out;
  bool _shown;
  std::function<Clock::time_point()> _now;
  std::vector<Line> _lines;
  bool _drawn = false;
  std::optional<Clock::time_point> _last_drawn;
};

}  // namespace kestrum::cli
