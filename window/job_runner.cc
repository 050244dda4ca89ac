#include "window/job_runner.h"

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
    return JobEvent{"success", label, operation(progress, stop)};
  } catch (const kestrum::KestrumCancelled& cancelled) {
    return JobEvent{"cancelled", label, std::string(cancelled.what())};
  } catch (const std::exception& error) {
    return JobEvent{"error", label, std::string(error.what())};
  } catch (...) {
    return JobEvent{"error", label, std::string("Unknown error")};
  }
}

}  // namespace

JobRunner::JobRunner(QObject* context, ProgressSink show_progress)
    : _context(context), _show_progress(std::move(show_progress)) {}

JobRunner::~JobRunner() = default;

bool JobRunner::start(const QString& label, JobOperation operation) {
  if (running())
    return false;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  _active = ActiveJob{ended};
  _stop = kestrum::CancelSource();
  const std::uint64_t serial = ++_serial;

  std::thread([this, label, operation = std::move(operation), ended, serial, events = _events,
               stop = _stop.token()]() mutable {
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
    events->put(std::move(event));
    ended->store(true);
  }).detach();
  return true;
}

void JobRunner::cancel() {
  if (running())
    _stop.cancel();
}

void JobRunner::quit() {
  if (running())
    _stop.quit();
}

bool JobRunner::cancel_requested() const {
  return running() && _stop.stop_requested();
}

bool JobRunner::wait_for_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QThread::msleep(5);
  }
  return !running();
}

}  // namespace kestrum::window
