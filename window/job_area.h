#pragma once

#include <QFrame>
#include <functional>
#include <optional>

#include "engine/engine_records.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kestrum::window {

class BoundText;

// The line below the detail area: the status text on the left, and while a
// job runs its progress bar and the "Cancel" button on the right. Interface
// thread only.
class JobArea : public QFrame {
 public:
  // Shows `status`, which must outlive the area. "Cancel" runs `cancel`.
  JobArea(BoundText* status, std::function<void()> cancel, QWidget* parent);

  // The status text, its label, the progress bar and the "Cancel" button.
  BoundText* status() const { return _status; }
  QLabel* status_label() const { return _status_label; }
  QProgressBar* progress_bar() const { return _progress_bar; }
  QPushButton* cancel_button() const { return _cancel_button; }

  // Where the keyboard focus goes when it must leave "Cancel" (see
  // keep_focus_off_cancel). Nothing moves while it is unset.
  void set_focus_after_cancel(QWidget* widget) { _focus_after_cancel = widget; }

  // Shows `progress` on the bar, with `mb_per_second` once a rate has been
  // measured; a length of -1 shows a busy bar.
  void show_progress(const kestrum::Progress& progress, std::optional<double> mb_per_second);

  // Shows the bar's and the button's place for a running job, or hides them
  // (the bar reset) once it has ended.
  void show_job_controls(bool running);

  // After "Cancel" was pressed: once the stop is `requested`, the button is
  // disabled, the focus moved off it first.
  void show_cancel_requested(bool requested);

  // Moves the keyboard focus off the Cancel button before it is disabled or
  // hidden, to the focus target rather than the first entry.
  void keep_focus_off_cancel();

 private:
  BoundText* _status;
  QLabel* _status_label;
  QProgressBar* _progress_bar;
  QPushButton* _cancel_button;
  QWidget* _focus_after_cancel = nullptr;
};

}  // namespace kestrum::window
