#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "engine/engine_records.h"

namespace kestrum::window {

// Where the window's archives find their drives: the machine's until another
// source is chosen (tests present their loop devices). An archive is opened
// with source(), which reads the choice at each connection, so that a choice
// made while an archive is open counts from its next drive operation. Any
// thread.
class DriveSourceChoice {
 public:
  // Takes `chosen` (null: the machine's) for every connection made from now.
  void choose(kestrum::DriveSource chosen) {
    const std::lock_guard lock(_shared->mutex);
    _shared->chosen = std::move(chosen);
  }

  // A source that makes each connection with the source chosen at that
  // moment; null (the machine's) while none is chosen.
  kestrum::DriveSource source() const {
    return [shared = _shared]() -> std::shared_ptr<kestrum::DriveSystem> {
      kestrum::DriveSource chosen;
      {
        const std::lock_guard lock(shared->mutex);
        chosen = shared->chosen;
      }
      return chosen ? chosen() : nullptr;
    };
  }

 private:
  struct Shared {
    std::mutex mutex;
    kestrum::DriveSource chosen;
  };
  std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
};

}  // namespace kestrum::window
