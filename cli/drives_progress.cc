/*
 * Keeps one record per drive and turns the reports about them into a block of terminal lines. A
 * report updates its drive's record first and only then decides whether to draw, so a skipped draw
 * loses nothing: the next one shows the latest figures of every drive. The time of the last draw
 * is shared by all drives.
 */
#include "cli/drives_progress.h"

#include <utility>

#include "cli/terminal_progress.h"

namespace kestrum::cli {

DrivesTerminalProgress::DrivesTerminalProgress(std::ostream& out, bool shown,
                                               std::vector<std::string> devices,
                                               std::function<Clock::time_point()> now)
    : _out(out), _shown(shown), _now(std::move(now)) {
  for (std::string& device : devices)
    _lines.push_back(Line{std::move(device), std::nullopt, {}, 0, std::nullopt, false});
}

void DrivesTerminalProgress::report(std::size_t drive, const std::optional<Progress>& progress) {
  if (!_shown || drive >= _lines.size())
    return;
  Line& line = _lines[drive];
  const Clock::time_point now = _now();
  bool due = false;
  if (!progress) {
    line.ended = true;
    due = true;
  } else {
    if (!line.last || line.last->phase != progress->phase) {
      line.phase_start = now;
      line.phase_start_done = progress->done;
      due = true;
    }
    const double seconds = std::chrono::duration<double>(now - line.phase_start).count();
    const double bytes = static_cast<double>(progress->done - line.phase_start_done);
    // 52428800 bytes in 2 seconds give 25 MiB per second. The first report of a phase has no
    // elapsed time and so no rate.
    line.rate =
        seconds > 0 && bytes > 0 ? std::optional(bytes / seconds / 1048576.0) : std::nullopt;
    // A negative total never counts as complete.
    due = due || (progress->total >= 0 && progress->done >= progress->total);
    line.last = *progress;
  }
  if (due || !_last_drawn || now - *_last_drawn >= std::chrono::milliseconds(100)) {
    _last_drawn = now;
    _draw();
  }
}

void DrivesTerminalProgress::_draw() {
  // With three drives this moves the cursor up three lines, onto the first one; the first draw has
  // nothing to go back over.
  if (_drawn)
    _out << "\x1b[" << _lines.size() << 'A';
  _drawn = true;
  for (const Line& line : _lines) {
    _out << '\r' << line.device << ": "
         << (line.last ? progress_text(*line.last, line.rate) : std::string("waiting"))
         << (line.ended ? ", ended" : "") << "\x1b[K\n";
  }
  _out << std::flush;
}

DrivesProgressFn DrivesTerminalProgress::reporter() {
  if (!_shown)
    return {};
  return [this](std::size_t drive, const std::optional<Progress>& progress) {
    report(drive, progress);
  };
}

}  // namespace kestrum::cli
