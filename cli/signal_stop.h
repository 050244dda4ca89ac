#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "engine/engine_records.h"

namespace kestrum::cli {

// Turns SIGINT and SIGTERM into a stop request for the running operation.
// The signals are blocked and read from a signalfd by a thread this object
// owns: the first one requests a stop on token(), SIGINT as a cancel and
// SIGTERM as a stop for quitting (engine_records.h); a second one ends the
// process at once with status 128 + its number. Construct it in main before
// any other thread starts, so that every thread inherits the blocked mask;
// one at a time per process.
class SignalStop {
 public:
  // Blocks the two signals in the calling thread and starts the watcher.
  // Throws KestrumError when the signalfd or the thread cannot be made.
  SignalStop();
  // Stops the watcher and restores the calling thread's signal mask; a
  // signal still pending then takes its default action.
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  CancelToken token() const { return _source.token(); }

  // The number of the first signal received, or 0 while none has come.
  int received() const { return _received.load(); }

 private:
  void _watch();

  sigset_t _old_mask{};
  UniqueFd _signals;
  UniqueFd _wake;
  CancelSource _source;
  std::atomic<int> _received{0};
  std::thread _thread;
};

}  // namespace kestrum::cli
