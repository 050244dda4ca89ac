#include "window/quillfen_app.h"
#include "window/sidebar.h"

#include <QPalette>
#include <QTimer>
#include <exception>

#include "archive/constants.h"
#include "archive/root_text.h"
#include "window/activity_log.h"
#include "window/colours.h"
#include "window/file_drop_router.h"
#include "window/icon.h"
#include "window/index_watch.h"
#include "window/item_view.h"
#include "window/qt_text.h"

namespace kestrum::window {

QuillfenApp::QuillfenApp(std::shared_ptr<Dialogs> dialogs, QWidget* parent)
    : QMainWindow(parent), _dialogs(std::move(dialogs)) {
  setWindowTitle(app_name() + " " + qstr(kestrum::APP_VERSION));
  setWindowIcon(quillfen_icon());
  resize(1280, 760);
  // Half of a 1920 x 1080 screen, and a 1280 x 720 one (2560 x 1440 at scale
  // factor 2) with a panel, hold the smallest window whole.
  setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
  QPalette background = palette();
  background.setColor(QPalette::Window, QColor(colour::OUTER));
  setPalette(background);
  setAutoFillBackground(true);
  setAcceptDrops(true);

  // No job runs and no archive is current.
  // Without a home directory there is no default root: the entry starts empty and
  // the reason is shown instead of opening the working directory unasked.
  QString root_text;
  std::optional<QString> no_default_root;
  try {
    root_text = qstr(kestrum::default_root_text());
  } catch (const std::exception& error) {
    no_default_root = QString::fromUtf8(error.what());
  }
  _root_text_at_start = root_text;
  status_var = new BoundText("Ready", this);
  // Every text the status line shows stays readable in the activity.
  _activity = new ActivityLog(this);
  _activity->add(status_var->get());
  connect(status_var, &BoundText::changed, _activity,
          [this](const QString& text) { _activity->add(text); });
  // Changes that another process makes to the index show in the table.
  _index_watch = new IndexWatch([this] { _refresh_quietly(); }, this);

  _style();
  _build_ui();
  _build_menu_bar();
  resize(_first_size());
  _build_shortcuts();
  _update_actions();
  // A file dropped on an entry or the detail area is meant for the window,
  // not inserted as text.
  route_file_drops_to_window(this);
  QTimer::singleShot(150, this, &QuillfenApp::_poll_queue);
  if (no_default_root) {
    _dialogs->error(this, app_name(), *no_default_root);
  } else {
    _initialize_kestrum();
  }
}

QScrollBar* QuillfenApp::table_scrollbar() const {
  return _item_view->scrollbar();
}

QMenu* QuillfenApp::item_menu() const {
  return _item_view->menu();
}

QuillfenApp::~QuillfenApp() {
  // A job still running reaches the window through its logger and its
  // questions: it is stopped, and its thread joined, while the window is whole.
  _closing = true;
  _jobs.shut_down();
}

}  // namespace kestrum::window
