/*
 * Names the phases of an operation and turns a stop request into an exception, thrown from within
 * the progress callback of the running work.
 */
#include "engine/basics/progress.h"

#include <utility>

#include "archive/errors.h"

namespace kestrum {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::copying:
      return "copying";
    case Phase::hashing:
      return "hashing";
    case Phase::splitting:
      return "splitting";
    case Phase::downloading:
      return "downloading";
    case Phase::rebuilding:
      return "rebuilding";
    case Phase::verifying:
      return "verifying";
  }
  return "working";
}

void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested())
    throw KestrumCancelled();
}

ProgressFn stoppable(ProgressFn progress, std::stop_token stop) {
  if (!stop.stop_possible())
    return progress;
  // An empty progress is wrapped too, so the stop check still runs on every report when nobody
  // listens.
  return [progress = std::move(progress), stop = std::move(stop)](const Progress& report) {
    throw_if_stopped(stop);
    if (progress)
      progress(report);
  };
}

}  // namespace kestrum
