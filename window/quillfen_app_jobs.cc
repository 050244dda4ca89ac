// The job runner: one worker thread at a time, its event collected by a poll.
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
#include "window/qt_text.h"
#include "window/quillfen_app.h"

namespace kestrum::window {

namespace {

// How long closing the window waits for a cancelled job to clean up.
constexpr std::chrono::seconds CLOSE_WAIT_LIMIT{10};

}  // namespace

void QuillfenApp::_run_job(const QString& label, JobOperation operation) {
  if (_jobs.running()) {
    _dialogs->warning(this, app_name(), "A job is already running");
    return;
  }
  status_var->set(label);
  _jobs.start(label, std::move(operation));
  _show_job_controls(true);
  _update_actions();
}

void QuillfenApp::_cancel_job() {
  _jobs.cancel();
  // Pressed once is enough; the job ends as soon as it has cleaned up.
  if (_jobs.cancel_requested())
    _keep_focus_off_cancel();
  cancel_button->setEnabled(!_jobs.cancel_requested());
}

void QuillfenApp::_keep_focus_off_cancel() {
  // Qt would hand the focus to the next widget in the chain, the root entry,
  // with its whole text selected, where a keystroke would replace it.
  if (cancel_button->hasFocus())
    tree->setFocus(Qt::OtherFocusReason);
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
  _jobs.quit();
  // A job that has not cleaned up by then is abandoned as it stands.
  _closing = true;
  _jobs.wait_for_end(CLOSE_WAIT_LIMIT);
  _closing = false;
  // The log records the cancel as it does any other.
  try {
    while (auto ended = event_queue.try_take()) {
      if (ended->status == "cancelled")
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

  while (auto event = event_queue.try_take()) {
    try {
      _handle_event(*event);
    } catch (const std::exception& error) {
      _show_failure(error);
    }
  }
}

void QuillfenApp::_handle_event(const JobEvent& event) {
  if (!_jobs.running()) {
    _show_job_controls(false);
    _update_actions();
  }

  if (event.status == "success" && event.label == VERIFY_ALL_LABEL) {
    // The report's first line is the summary; the lines below name the items
    // that did not pass.
    const QString report = qstr(std::get<std::string>(event.payload));
    status_var->set(report.section('\n', 0, 0));
    _dialogs->information(this, app_name(), report);
  } else if (event.status == "success" && event.label.startsWith("Verifying")) {
    const auto& result = std::get<kestrum::VerifyResult>(event.payload);
    status_var->set(result.match ? "Checksum OK" : "Checksum mismatch");
    _dialogs->information(this, app_name(),
                          QString("Verification: %1\n\nCurrent SHA256:\n%2")
                              .arg(result.match ? "PASS" : "FAIL", qstr(result.digest)));
  } else if (event.status == "success" && event.label.startsWith("Rebuilding")) {
    const auto* checked = std::get_if<kestrum::RebuildResult>(&event.payload);
    const QString path = qstr(checked ? checked->path : std::get<std::string>(event.payload));
    if (checked && !checked->match) {
      // The bytes written are not the image that was stored: nothing was
      // published in the folder.
      status_var->set("Rebuild mismatch");
      _dialogs->warning(this, app_name(),
                        qstr(checked->message) + "\n\nNothing was written to " + path +
                            "\n\nCurrent SHA256:\n" + qstr(checked->digest));
    } else {
      status_var->set("Rebuild complete");
      _dialogs->information(this, app_name(), "Rebuilt ISO to:\n" + path);
    }
  } else if (event.status == "success" && event.label == CHECK_UPDATES_LABEL) {
    _show_updates();
  } else if (event.status == "success" && event.label == FETCH_UPDATE_LABEL) {
    _show_update_result(std::get<std::string>(event.payload));
  } else if (const auto* report = std::get_if<TextReport>(&event.payload);
             report && event.status == "success") {
    status_var->set(report->status);
    _dialogs->show_text(this, report->title, report->text);
    _refresh_quietly();
  } else if (event.status == "success" && event.label == WRITE_LABEL) {
    _show_write_result(std::get<std::string>(event.payload));
  } else if (event.status == "success" && event.label == CHECK_LABEL) {
    _show_check_result(std::get<std::string>(event.payload));
  } else if (event.status == "cancelled" && event.label == WRITE_LABEL) {
    _log("Job cancelled");
    status_var->set("Write cancelled");
    _dialogs->warning(this, app_name(), qstr(std::get<std::string>(event.payload)));
  } else if (event.status == "success" && event.label.startsWith("Running ")) {
    status_var->set(qstr(std::get<std::string>(event.payload)));
    // The detail pane's "Last Started:" line changed.
    if (_selected_id_quietly())
      _on_select();
  } else if (event.status == "cancelled") {
    _log("Job cancelled");
  } else if (event.status == "success") {
    // The job's own last message (what was stored, removed or imported) is
    // its result and stays on the status line; the refresh does not replace it.
    const auto* outcome = std::get_if<kestrum::IngestOutcome>(&event.payload);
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
  } else {
    status_var->set("Job failed");
    const auto* message = std::get_if<std::string>(&event.payload);
    _dialogs->error(this, app_name(), message ? qstr(*message) : QString("Unknown error"));
    // A job fails when its item has gone meanwhile: the table shows what is left.
    _refresh_quietly();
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

void QuillfenApp::_show_job_controls(bool running) {
  if (!running) {
    _keep_focus_off_cancel();
    _hide_progress();
  }
  cancel_button->setEnabled(running);
  cancel_button->setVisible(running);
}

}  // namespace kestrum::window
