#include "window/job_controller.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "archive/errors.h"

namespace kestrum::window {

namespace {

// Progress reports arrive once per block; the window is told of them at most
// ten times a second, together with the rate since the current phase began.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Admitted {
    // MB/s since the phase began; none until bytes have moved in measurable time.
    std::optional<double> rate;
  };

  // Set when this report should be passed on.
  std::optional<Admitted> admit(const kestrum::Progress& progress) {
    const auto now = Clock::now();
    if (!_phase || *_phase != progress.phase) {
      _phase = progress.phase;
      _phase_start = now;
      _phase_start_done = progress.done;
    }
    if (_last_post && now - *_last_post < std::chrono::milliseconds(100))
      return std::nullopt;
    _last_post = now;
    const double seconds = std::chrono::duration<double>(now - _phase_start).count();
    const double bytes = static_cast<double>(progress.done - _phase_start_done);
    if (seconds <= 0 || bytes <= 0)
      return Admitted{};
    return Admitted{bytes / seconds / 1048576.0};
  }

 private:
  std::optional<kestrum::Phase> _phase;
  Clock::time_point _phase_start;
  std::int64_t _phase_start_done = 0;
  std::optional<Clock::time_point> _last_post;
};

// Runs the operation and turns its outcome into the job's one event.
JobEvent run_operation(const QString& label, const JobOperation& operation,
                       const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) {
  try {
    return JobEvent{JobStatus::ok, label, operation(progress, stop), {}};
  } catch (const kestrum::PartialImageCancelled& cancelled) {
    return JobEvent{JobStatus::cancelled, label, PartialImage{}, cancelled.what()};
  } catch (const kestrum::KestrumCancelled& cancelled) {
    return JobEvent{JobStatus::cancelled, label, {}, cancelled.what()};
  } catch (const std::exception& error) {
    return JobEvent{JobStatus::failed, label, {}, error.what()};
  } catch (...) {
    return JobEvent{JobStatus::failed, label, {}, "Unknown error"};
  }
}

}  // namespace

JobController::JobController(QObject* context, ProgressSink show_progress)
    : _context(context), _show_progress(std::move(show_progress)) {}

JobController::~JobController() {
  shut_down();
}

bool JobController::start(const QString& label, JobOperation operation) {
  if (running())
    return false;
  _join_if_ended();
  _ended = false;
  _stop = kestrum::CancelSource();
  const std::uint64_t serial = ++_serial;

  _worker = std::thread(
      [this, label, operation = std::move(operation), serial, stop = _stop.token()]() mutable {
        ProgressThrottle throttle;
        const kestrum::ProgressFn progress = [this, serial, &throttle](const kestrum::Progress& p) {
          const auto admitted = throttle.admit(p);
          if (!admitted)
            return;
          // Posted without waiting: progress must never slow the job down.
          QMetaObject::invokeMethod(
              _context,
              [this, serial, p, mb_per_second = admitted->rate] {
                if (serial == _serial && running() && _show_progress)
                  _show_progress(p, mb_per_second);
              },
              Qt::QueuedConnection);
        };
        JobEvent event = run_operation(label, operation, progress, stop);
        // Let go of the engine before the job counts as ended.
        operation = nullptr;
        _events.put(std::move(event));
        _ended = true;
      });
  return true;
}

void JobController::cancel() {
  if (running())
    _stop.cancel();
}

void JobController::quit() {
  if (running())
    _stop.quit();
}

bool JobController::cancel_requested() const {
  return running() && _stop.stop_requested();
}

bool JobController::wait_for_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QThread::msleep(5);
  }
  _join_if_ended();
  return !running();
}

void JobController::shut_down() {
  quit();
  // A worker may wait for the interface thread (a status text handed over,
  // a question), so events are served until it has ended.
  while (running()) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QThread::msleep(5);
  }
  _join_if_ended();
}

std::optional<JobEvent> JobController::take_event() {
  _join_if_ended();
  return _events.try_take();
}

void JobController::_join_if_ended() {
  if (_worker.joinable() && _ended.load())
    _worker.join();
}

}  // namespace kestrum::window
