#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/engine_records.h"
#include "window/job_queue.h"

class QObject;

namespace kestrum::window {

// A job's operation: runs on the worker thread with a progress callback and a
// cancellation token, and returns the job's result or throws. An operation
// that sees a stop request throws kestrum::KestrumCancelled.
using JobOperation =
    std::function<JobPayload(const kestrum::ProgressFn&, const kestrum::CancelToken&)>;

// Receives a progress report on the interface thread, with the rate in MB/s
// since the current phase began, when bytes have moved in measurable time.
using ProgressSink =
    std::function<void(const kestrum::Progress&, std::optional<double> mb_per_second)>;

// The worker of the most recent job; `ended` turns true once it has put its
// event. A default one names no job.
struct ActiveJob {
  std::shared_ptr<std::atomic<bool>> ended;
  bool running() const { return ended && !ended->load(); }
};

// Runs one job at a time on a worker thread of its own and collects each
// job's one event in a queue: ("success", label, result), ("error", label,
// message) or ("cancelled", label, "Cancelled") when the operation stopped
// on request. Progress reports are handed to the interface thread at most ten
// times a second. Every member runs on the interface thread, which is the
// thread of `context`; the worker thread only puts its event.
class JobRunner {
 public:
  // `context` is the interface thread's object through which progress is
  // posted; it must outlive the runner. `show_progress` is called on the
  // interface thread, for the running job only.
  JobRunner(QObject* context, ProgressSink show_progress);
  // A job that still runs is neither stopped nor waited for: it keeps what
  // it shares with the runner and puts its event into the queue it holds.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Starts `operation` under `label` on a new detached worker thread and
  // returns true, or returns false, doing nothing, while a job runs.
  bool start(const QString& label, JobOperation operation);

  // True while the most recent job has not put its event.
  bool running() const { return _active.running(); }

  // Asks the running job to stop; nothing when no job runs. The job ends
  // with a "cancelled" event once the operation has cleaned up.
  void cancel();

  // As cancel(), for quitting: an interrupted download keeps its partial
  // body for a later resume.
  void quit();

  // Whether the running job has been asked to stop.
  bool cancel_requested() const;

  // Waits up to `limit` for the running job to end, serving the interface
  // thread's events meanwhile (all but user input), so that a worker handing
  // a status text over is not blocked. True when no job runs any more.
  bool wait_for_end(std::chrono::milliseconds limit);

  // The queue of job events; the worker puts, the interface thread takes.
  JobQueue& events() { return *_events; }

  // The handle of the most recent job.
  const ActiveJob& active() const { return _active; }

 private:
  QObject* _context;
  ProgressSink _show_progress;
  std::shared_ptr<JobQueue> _events = std::make_shared<JobQueue>();
  ActiveJob _active;
  kestrum::CancelSource _stop;
  // Numbers the jobs, so that late progress reports of an ended job are dropped.
  std::uint64_t _serial = 0;
};

}  // namespace kestrum::window
