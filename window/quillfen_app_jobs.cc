// Running jobs: the job controller's one worker thread, each job's typed end
// collected by a poll and shown by its result's type.
#include <QCloseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "window/item_table.h"
#include "window/job_area.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"

namespace kestrum::window {

void QuillfenApp::_run_job(const QString& label, JobOperation operation) {
  if (_jobs.running()) {
    _dialogs->warning(this, app_name(), "A job is already running");
    return;
  }
  status_var->set(label);
  _jobs.start(label, std::move(operation));
  _job_area->show_job_controls(true);
  _update_actions();
}

void QuillfenApp::_cancel_job() {
  _jobs.cancel();
  _job_area->show_cancel_requested(_jobs.cancel_requested());
}

void QuillfenApp::closeEvent(QCloseEvent* event) {
  if (!_jobs.running()) {
    event->accept();
    return;
  }
  if (_closing) {
    // Already waiting for the cancelled job.
    event->ignore();
    return;
  }
  if (!_dialogs->question(this, app_name(), "A job is still running. Cancel it and quit?",
                          "Cancel Job and Quit", "Keep Running")) {
    event->ignore();
    return;
  }
  // Waits for the job's clean-up, however long, and joins its thread.
  _closing = true;
  _jobs.shut_down();
  _closing = false;
  // The log records the cancel as it does any other.
  try {
    while (auto ended = _jobs.take_event()) {
      if (ended->status == JobStatus::cancelled)
        _log("Job cancelled");
    }
  } catch (const std::exception&) {
    // A log that cannot be written does not keep the window open.
  }
  event->accept();
}

void QuillfenApp::_poll_queue() {
  // Whatever happens while events are shown, the polling goes on.
  struct NextPass {
    QuillfenApp* app;
    ~NextPass() { QTimer::singleShot(150, app, &QuillfenApp::_poll_queue); }
  } next_pass{this};

  while (auto event = _jobs.take_event()) {
    try {
      _handle_event(*event);
    } catch (const std::exception& error) {
      _show_failure(error);
    }
  }
}

namespace {

// One callable made of the call operators of all the given ones, for std::visit.
template <typename... Callables>
struct Overloaded : Callables... {
  using Callables::operator()...;
};
template <typename... Callables>
Overloaded(Callables...) -> Overloaded<Callables...>;

}  // namespace

void QuillfenApp::_handle_event(const JobEvent& event) {
  if (!_jobs.running()) {
    _job_area->show_job_controls(false);
    _update_actions();
  }
  switch (event.status) {
    case JobStatus::ok:
      _show_result(event);
      return;
    case JobStatus::cancelled:
      _log("Job cancelled");
      if (std::holds_alternative<PartialImage>(event.result)) {
        status_var->set("Write cancelled");
        _dialogs->warning(this, app_name(), qstr(event.message));
      }
      return;
    case JobStatus::failed:
      status_var->set("Job failed");
      _dialogs->error(this, app_name(), qstr(event.message));
      // A job fails when its item has gone meanwhile: the table shows what is left.
      _refresh_quietly();
      return;
  }
}

void QuillfenApp::_show_result(const JobEvent& event) {
  // An item stored, removed or imported: the job's own last message (what
  // was stored, removed or imported) stays on the status line; the refresh
  // does not replace it.
  const auto stored = [this, &event](const kestrum::IngestOutcome* outcome) {
    if (outcome && outcome->skipped) {
      status_var->set("Not stored again: same content as item " + QString::number(outcome->id));
    } else if (status_var->get() == event.label) {
      status_var->set("Job complete");
    }
    try {
      _refill_table(false);
    } catch (const std::exception& error) {
      _show_failure(error);
    }
  };
  // What no job that ended well returns is shown as a failure.
  const auto no_result = [this] {
    status_var->set("Job failed");
    _dialogs->error(this, app_name(), "The job ended without a result");
  };
  std::visit(
      Overloaded{
          [&no_result](const std::monostate&) { no_result(); },
          [&stored](std::int64_t) { stored(nullptr); },
          [&stored](const JobLine&) { stored(nullptr); },
          [&stored](const kestrum::IngestOutcome& outcome) { stored(&outcome); },
          [this](const kestrum::VerifyResult& result) {
            status_var->set(result.match ? "Checksum OK" : "Checksum mismatch");
            _dialogs->information(this, app_name(),
                                  QString("Verification: %1\n\nCurrent SHA256:\n%2")
                                      .arg(result.match ? "PASS" : "FAIL", qstr(result.digest)));
          },
          [this](const kestrum::RebuildResult& checked) {
            const QString path = qstr(checked.path);
            if (!checked.match) {
              // The bytes written are not the image that was stored: nothing
              // was published in the folder.
              status_var->set("Rebuild mismatch");
              _dialogs->warning(this, app_name(),
                                qstr(checked.message) + "\n\nNothing was written to " + path +
                                    "\n\nCurrent SHA256:\n" + qstr(checked.digest));
            } else {
              status_var->set("Rebuild complete");
              _dialogs->information(this, app_name(), "Rebuilt ISO to:\n" + path);
            }
          },
          [this](const VerifyAllReport& verified) {
            // The report's first line is the summary; the lines below name
            // the items that did not pass.
            const QString report = qstr(verified.report);
            status_var->set(report.section('\n', 0, 0));
            _dialogs->information(this, app_name(), report);
          },
          [this](const UpdatesFound& found) { _show_updates(found.lines); },
          [this](const UpdateFetched& fetched) { _show_update_result(fetched); },
          [this](const TextReport& report) {
            status_var->set(report.status);
            _dialogs->show_text(this, report.title, report.text);
            _refresh_quietly();
          },
          [this](const DrivesWritten& written) { _show_write_result(written); },
          [this](const kestrum::DriveCheckResult& checked) { _show_check_result(checked.line); },
          [this](const MachineStopped& stopped) {
            status_var->set(qstr(stopped.status));
            // The detail pane's "Last Started:" line changed.
            if (_selected_id_quietly())
              _on_select();
          },
          [&no_result](const PartialImage&) { no_result(); },
      },
      event.result);
}

void QuillfenApp::_show_progress(const kestrum::Progress& progress,
                                 std::optional<double> mb_per_second) {
  _job_area->show_progress(progress, mb_per_second);
}

}  // namespace kestrum::window
