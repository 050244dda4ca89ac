#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <QString>

#include "engine/kestrum_archive.h"

namespace kestrum::window {

// A job whose result is a text to read: the dialog's title, the text and the
// status line's text.
struct TextReport {
  QString title;
  QString text;
  QString status;
};

// A job's result: an item id (ingest, download), an ingest that may have
// stored nothing, a verification, a checked rebuild, a report, a path
// (rebuild) or, on failure or cancellation, the message.
using JobPayload = std::variant<std::int64_t, kestrum::VerifyResult, std::string,
                                kestrum::IngestOutcome, kestrum::RebuildResult, TextReport>;

// ("success", "error" or "cancelled", job label, payload).
struct JobEvent {
  QString status;
  QString label;
  JobPayload payload;
};

// Thread-safe FIFO without a size limit. put() from any thread; try_take()
// never waits.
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
