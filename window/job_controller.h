#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "engine/engine_records.h"
#include "window/job_queue.h"

class QObject;

namespace kestrum::window {

// A job's operation: runs on the worker thread with a progress callback and a
// cancellation token, and returns the job's result or throws. An operation
// that sees a stop request throws kestrum::KestrumCancelled.
using JobOperation =
    std::function<JobResult(const kestrum::ProgressFn&, const kestrum::CancelToken&)>;

// Receives a progress report on the interface thread, with the rate in MB/s
// since the current phase began, when bytes have moved in measurable time.
using ProgressSink =
    std::function<void(const kestrum::Progress&, std::optional<double> mb_per_second)>;

// Runs one job at a time on the one worker thread it owns and collects each
// job's one event in a queue: ok with the operation's result, failed with the
// message of what it threw ("Unknown error" for what is no std::exception),
// or cancelled with the stop's message when the operation stopped on request
// (its result PartialImage when a drive write was stopped part-way). The
// worker thread is joined once its job has ended, never detached. Progress
// reports are handed to the interface thread at most ten times a second.
// Every member runs on the interface thread, which is the thread of
// `context`; the worker thread only puts its event.
class JobController {
 public:
  // `context` is the interface thread's object through which progress is
  // posted; it must outlive the controller. `show_progress` is called on the
  // interface thread, for the running job only.
  JobController(QObject* context, ProgressSink show_progress);
  // As shut_down().
  ~JobController();
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  // Starts `operation` under `label` on the worker thread and returns true,
  // or returns false, doing nothing, while a job runs.
  bool start(const QString& label, JobOperation operation);

  // True while the most recent job has not put its event.
  bool running() const { return _worker.joinable() && !_ended.load(); }

  // True while a worker thread has not been joined: from a job's start until
  // its end has been taken or waited for.
  bool holds_thread() const { return _worker.joinable(); }

  // Asks the running job to stop; nothing when no job runs. The job ends
  // with a cancelled event once the operation has cleaned up.
  void cancel();

  // As cancel(), for quitting: an interrupted download keeps its partial
  // body for a later resume.
  void quit();

  // Whether the running job has been asked to stop.
  bool cancel_requested() const;

  // Waits up to `limit` for the running job to end, serving the interface
  // thread's events meanwhile (all but user input), so that a worker handing
  // a status text over is not blocked; joins the worker once it has ended.
  // True when no job runs any more.
  bool wait_for_end(std::chrono::milliseconds limit);

  // For quitting: stops a running job as quit() does, waits for its end
  // however long its clean-up takes, serving events as wait_for_end() does,
  // and joins its thread. Its event stays in the queue.
  void shut_down();

  // The oldest event not taken yet, or nullopt; joins the worker first when
  // its job has ended.
  std::optional<JobEvent> take_event();

  // The queue of job events; the worker puts, the interface thread takes.
  // Events put here by anyone else are taken as a job's.
  JobQueue& events() { return _events; }

 private:
  void _join_if_ended();

  QObject* _context;
  ProgressSink _show_progress;
  JobQueue _events;
  std::thread _worker;
  std::atomic<bool> _ended{true};
  kestrum::CancelSource _stop;
  // Numbers the jobs, so that late progress reports of an ended job are dropped.
  std::uint64_t _serial = 0;
};

}  // namespace kestrum::window
