/*
 * Draws a job's progress as a single terminal line. The engine calls the function from reporter(),
 * report() decides whether a redraw is due and works out the rate, and progress_text() builds the
 * words. The phase and timing state is kept without a lock, so reports must not overlap.
 */
#include "cli/terminal_progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kestrum::cli {

std::string progress_text(const Progress& progress, std::optional<double> mb_per_second) {
  std::string rate;
  if (mb_per_second) {
    char number[32];
    std::snprintf(number, sizeof number, " %.1f MB/s", *mb_per_second);
    rate = number;
  }
  const std::string phase(phase_name(progress.phase));
  if (progress.total < 0)
    return phase + rate;
  // A total of zero counts as finished, which also avoids dividing by zero. The division rounds
  // down, so 2 of 3 gives 66, and the clamp holds a count past the total at 100.
  const std::int64_t percent =
      progress.total == 0 ? 100
                          : std::clamp<std::int64_t>(progress.done * 100 / progress.total, 0, 100);
  return std::to_string(percent) + "% " + phase + rate;
}

TerminalProgress::TerminalProgress(std::ostream& out, bool shown,
                                   std::function<Clock::time_point()> now)
    : _out(out), _shown(shown), _now(std::move(now)) {}

TerminalProgress::~TerminalProgress() {
  // Set only once something has been drawn, so an unused object adds no blank line.
  if (_last_shown)
    _out << '\n' << std::flush;
}

void TerminalProgress::report(const Progress& progress) {
  if (!_shown)
    return;
  const Clock::time_point now = _now();
  const bool new_phase = !_phase || *_phase != progress.phase;
  if (new_phase) {
    _phase = progress.phase;
    _phase_start = now;
    // Work already done when the phase begins is left out of the rate.
    _phase_start_done = progress.done;
  }
  const bool complete = progress.total >= 0 && progress.done >= progress.total;
  if (!new_phase && !complete && _last_shown && now - *_last_shown < std::chrono::milliseconds(100))
    return;
  _last_shown = now;
  const double seconds = std::chrono::duration<double>(now - _phase_start).count();
  const double bytes = static_cast<double>(progress.done - _phase_start_done);
  std::optional<double> rate;
  // A phase's first report has no elapsed time and so shows no rate. Later, 20971520 bytes in 4
  // seconds give 5.0 MB/s.
  if (seconds > 0 && bytes > 0)
    rate = bytes / seconds / 1048576.0;  // as the window reckons it
  _out << '\r' << progress_text(progress, rate) << "\x1b[K" << std::flush;
}

ProgressFn TerminalProgress::reporter() {
  if (!_shown)
    return {};
  return [this](const Progress& progress) { report(progress); };
}

}  // namespace kestrum::cli
