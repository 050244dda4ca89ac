#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "window/job_event.h"

namespace kestrum::window {

// Thread-safe FIFO of job events without a size limit. put() from any
// thread; try_take() never waits.
class JobQueue {
 public:
  void put(JobEvent event) {
    std::lock_guard lock(_mutex);
    _events.push_back(std::move(event));
  }
  std::optional<JobEvent> try_take() {
    std::lock_guard lock(_mutex);
    if (_events.empty())
      return std::nullopt;
    JobEvent event = std::move(_events.front());
    _events.pop_front();
    return event;
  }

 private:
  std::mutex _mutex;
  std::deque<JobEvent> _events;
};

}  // namespace kestrum::window
