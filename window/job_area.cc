#include "window/job_area.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <utility>

#include "window/accessible_roles.h"
#include "window/bound_text.h"
#include "window/elided_label.h"
#include "window/qt_text.h"
#include "window/style_sheet.h"
#include "window/widget_parts.h"

namespace kestrum::window {

namespace {

constexpr int PROGRESS_WIDTH = 200;

}  // namespace

JobArea::JobArea(BoundText* status, std::function<void()> cancel, QWidget* parent)
    : QFrame(parent), _status(status) {
  setObjectName("status_bar");
  set_style_role(this, style_role::PANEL);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* status_layout = new QHBoxLayout(this);
  status_layout->setContentsMargins(0, 0, 0, 0);
  status_layout->setSpacing(0);
  // As wide as its text; a message too long for the room left of the
  // progress bar ends in "…" rather than widening the window. Assistive
  // technology reads the status itself, described as "Status".
  auto* status_text = new ElidedLabel(this);
  status_text->setObjectName("status_label");
  set_style_role(status_text, style_role::HUD);
  status_text->setAccessibleDescription("Status");
  // A status bar to assistive technology, which then announces its changes.
  read_as_status_bar(status_text);
  status_text->set_text(_status->get());
  connect(_status, &BoundText::changed, status_text, &ElidedLabel::set_text);
  _status_label = status_text;
  status_layout->addWidget(_status_label, 0, Qt::AlignLeft);
  status_layout->addStretch(1);
  _progress_bar = new QProgressBar(this);
  _progress_bar->setObjectName("progress_bar");
  _progress_bar->setAccessibleName("Progress");
  read_progress_text_as_value(_progress_bar);
  _progress_bar->setFixedWidth(PROGRESS_WIDTH);
  // Takes the status line's height, so showing it leaves the bar's height alone.
  _progress_bar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
  _progress_bar->hide();
  status_layout->addWidget(_progress_bar);
  _cancel_button = make_button(this, "Cancel", std::move(cancel));
  _cancel_button->setAccessibleName("Cancel Job");
  // Its natural size, padding included, so that "Cancel" shows whole: the
  // status bar grows while the button shows.
  _cancel_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  _cancel_button->hide();
  status_layout->addWidget(_cancel_button);
}

void JobArea::show_progress(const kestrum::Progress& progress,
                            std::optional<double> mb_per_second) {
  const QString rate =
      mb_per_second ? " " + QString::number(*mb_per_second, 'f', 1) + " MB/s" : QString();
  const QString phase = qstr(kestrum::phase_name(progress.phase));
  if (progress.total < 0) {
    // No announced length: a busy bar with what is known.
    _progress_bar->setRange(0, 0);
    _progress_bar->setFormat(phase + rate);
  } else {
    // Permille, so that sizes beyond the int range still map onto the bar.
    constexpr int kSteps = 1000;
    const int value = progress.total == 0
                          ? kSteps
                          : static_cast<int>(static_cast<double>(progress.done) * kSteps /
                                             static_cast<double>(progress.total));
    _progress_bar->setRange(0, kSteps);
    _progress_bar->setValue(std::clamp(value, 0, kSteps));
    _progress_bar->setFormat("%p% " + phase + rate);
  }
  _progress_bar->setVisible(true);
}

void JobArea::show_job_controls(bool running) {
  if (!running) {
    keep_focus_off_cancel();
    _progress_bar->setVisible(false);
    _progress_bar->reset();
  }
  _cancel_button->setEnabled(running);
  _cancel_button->setVisible(running);
}

void JobArea::show_cancel_requested(bool requested) {
  // Pressed once is enough; the job ends as soon as it has cleaned up.
  if (requested)
    keep_focus_off_cancel();
  _cancel_button->setEnabled(!requested);
}

void JobArea::keep_focus_off_cancel() {
  // Qt would hand the focus to the next widget in the chain, the root entry,
  // with its whole text selected, where a keystroke would replace it.
  if (_cancel_button->hasFocus() && _focus_after_cancel)
    _focus_after_cancel->setFocus(Qt::OtherFocusReason);
}

}  // namespace kestrum::window
