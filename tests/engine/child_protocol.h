#pragma once

// The child's side of ChildRun (child_report.h), shared by forked children
// and the engine_child program: it writes "P" up when it pauses and waits
// for a byte coming down, and writes "R{report}" up when it is done.

#include <unistd.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "engine/basics/progress.h"

namespace kestrum::engine_test {

// Runs `work` with a progress callback that pauses once, when reports of
// `pause_phase` pass `fraction` of their total (never without a phase), and
// sends back what `work` returns, or "error: {message}" when it throws.
inline void run_and_report(const std::function<std::string(const ProgressFn&)>& work,
                           std::optional<Phase> pause_phase, double fraction, int up, int down) {
  bool paused = false;
  const ProgressFn pause = [&](const Progress& p) {
    if (paused || !pause_phase || p.phase != *pause_phase || p.total <= 0 ||
        static_cast<double>(p.done) < fraction * static_cast<double>(p.total)) {
      return;
    }
    paused = true;
    char signal = 'P';
    [[maybe_unused]] auto put = ::write(up, &signal, 1);
    [[maybe_unused]] auto got = ::read(down, &signal, 1);
  };
  std::string report;
  try {
    report = work(pause);
  } catch (const std::exception& error) {
    report = std::string("error: ") + error.what();
  }
  report.insert(0, "R");
  [[maybe_unused]] const auto put = ::write(up, report.data(), report.size());
}

}  // namespace kestrum::engine_test
