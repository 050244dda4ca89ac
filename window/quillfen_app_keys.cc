// The window's own keys, the status line's click and the activity view.
#include <QEvent>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QStringList>

#include "window/activity_log.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/item_view.h"
#include "window/job_area.h"
#include "window/quillfen_app.h"

namespace kestrum::window {

namespace {

// Calls `show` when the status line is clicked.
class ClickFilter : public QObject {
 public:
  // The parent owns the filter. Here that is the watched label itself, so both go together.
  ClickFilter(std::function<void()> show, QObject* parent)
      : QObject(parent), _show(std::move(show)) {}

 protected:
  // Acts on the release of any mouse button and keeps that event from the label. All others pass
  // through unchanged.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease) {
      _show();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> _show;
};

}  // namespace

void QuillfenApp::_build_shortcuts() {
  const auto add = [this](const QKeySequence& keys, auto command) {
    auto* shortcut = new QShortcut(keys, this);
    // The keys work wherever the focus is within this window, but not while another window, such
    // as a dialog, is active.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, command);
  };
  add(QKeySequence(Qt::Key_F5), [this] { refresh_table(); });
  add(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
  add(QKeySequence(Qt::CTRL | Qt::Key_L), [this] { _show_activity(); });
  // Needs the job area, so the widgets must be built before the shortcuts.
  _job_area->status_label()->installEventFilter(
      new ClickFilter([this] { _show_activity(); }, _job_area->status_label()));
}

void QuillfenApp::_show_activity() {
  _dialogs->show_text(this, "Activity", _activity->lines().join('\n'));
}

// Has to be called again whenever the selection changes or a job starts or ends, as the gate is
// told both states only here.
void QuillfenApp::_update_actions() {
  _gate.update(_item_view->selected_id().has_value(), _jobs.running());
}

}  // namespace kestrum::window
