// The job runner: one worker thread at a time, its event collected by a poll.
#include <QMetaObject>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "window/qt_text.h"
#include "window/quillfen_app.h"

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

}  // namespace

void QuillfenApp::_run_job(const QString& label, JobOperation operation) {
  if (active_thread.running()) {
    _dialogs->warning(this, app_name(), "A job is already running");
    return;
  }
  status_var->set(label);

  auto ended = std::make_shared<std::atomic<bool>>(false);
  active_thread = ActiveJob{ended};
  const std::uint64_t serial = ++_job_serial;

  std::thread([this, label, operation = std::move(operation), ended, serial]() mutable {
    ProgressThrottle throttle;
    const kestrum::ProgressFn progress = [this, serial, &throttle](const kestrum::Progress& p) {
      const auto admitted = throttle.admit(p);
      if (!admitted)
        return;
      // Posted without waiting: progress must never slow the job down.
      QMetaObject::invokeMethod(
          this,
          [this, serial, p, mb_per_second = admitted->rate] {
            if (serial == _job_serial && active_thread.running())
              _show_progress(p, mb_per_second);
          },
          Qt::QueuedConnection);
    };

    JobEvent event{"success", label, JobPayload{}};
    try {
      event.payload = operation(progress);
    } catch (const std::exception& error) {
      event = JobEvent{"error", label, std::string(error.what())};
    } catch (...) {
      event = JobEvent{"error", label, std::string("Unknown error")};
    }
    // Let go of the engine before the job counts as ended.
    operation = nullptr;
    event_queue.put(std::move(event));
    ended->store(true);
  }).detach();
}

void QuillfenApp::_poll_queue() {
  // Whatever happens while events are shown, the polling goes on.
  struct NextPass {
    QuillfenApp* app;
    ~NextPass() { QTimer::singleShot(150, app, &QuillfenApp::_poll_queue); }
  } next_pass{this};

  while (auto event = event_queue.try_take()) {
    try {
      _handle_event(*event);
    } catch (const std::exception& error) {
      _dialogs->error(this, app_name(), QString::fromUtf8(error.what()));
    }
  }
}

void QuillfenApp::_handle_event(const JobEvent& event) {
  if (!active_thread.running())
    _hide_progress();

  if (event.status == "success" && event.label == VERIFY_ALL_LABEL) {
    const QString summary = qstr(std::get<std::string>(event.payload));
    status_var->set(summary);
    _dialogs->information(this, app_name(), summary);
  } else if (event.status == "success" && event.label.startsWith("Verifying")) {
    const auto& result = std::get<kestrum::VerifyResult>(event.payload);
    status_var->set(result.match ? "Checksum OK" : "Checksum mismatch");
    _dialogs->information(this, app_name(),
                          QString("Verification: %1\n\nCurrent SHA256:\n%2")
                              .arg(result.match ? "PASS" : "FAIL", qstr(result.digest)));
  } else if (event.status == "success" && event.label.startsWith("Rebuilding")) {
    const auto& path = std::get<std::string>(event.payload);
    status_var->set("Rebuild complete");
    _dialogs->information(this, app_name(), "Rebuilt ISO to:\n" + qstr(path));
  } else if (event.status == "success") {
    status_var->set("Job complete");
    refresh_table();
  } else {
    status_var->set("Job failed");
    const auto* message = std::get_if<std::string>(&event.payload);
    _dialogs->error(this, app_name(), message ? qstr(*message) : QString("Unknown error"));
  }
}

void QuillfenApp::_show_progress(const kestrum::Progress& progress,
                                 std::optional<double> mb_per_second) {
  const QString rate =
      mb_per_second ? " " + QString::number(*mb_per_second, 'f', 1) + " MB/s" : QString();
  const QString phase = qstr(kestrum::phase_name(progress.phase));
  if (progress.total < 0) {
    // No announced length: a busy bar with what is known.
    progress_bar->setRange(0, 0);
    progress_bar->setFormat(phase + rate);
  } else {
    // Permille, so that sizes beyond the int range still map onto the bar.
    constexpr int kSteps = 1000;
    const int value = progress.total == 0
                          ? kSteps
                          : static_cast<int>(static_cast<double>(progress.done) * kSteps /
                                             static_cast<double>(progress.total));
    progress_bar->setRange(0, kSteps);
    progress_bar->setValue(std::clamp(value, 0, kSteps));
    progress_bar->setFormat("%p% " + phase + rate);
  }
  progress_bar->setVisible(true);
}

void QuillfenApp::_hide_progress() {
  progress_bar->setVisible(false);
  progress_bar->reset();
}
