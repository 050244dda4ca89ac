#include "window/quillfen_app.h"

#include <QPalette>
#include <QTimer>

#include "archive/constants.h"
#include "archive/root_text.h"

namespace {

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QuillfenApp::QuillfenApp(std::shared_ptr<Dialogs> dialogs, QWidget* parent)
    : QMainWindow(parent), _dialogs(std::move(dialogs)) {
  setWindowTitle(qstr(kestrum::APP_NAME) + " " + qstr(kestrum::APP_VERSION));
  resize(1280, 760);
  setMinimumSize(1100, 680);
  QPalette background = palette();
  background.setColor(QPalette::Window, QColor("#0a0d12"));
  setPalette(background);
  setAutoFillBackground(true);

  // event_queue starts empty and active_thread names no job; no archive is current.
  kestrum_var = new BoundText(qstr(kestrum::default_root_text()), this);
  url_var = new BoundText(QString(), this);
  file_var = new BoundText(QString(), this);
  split_var = new BoundText(QString::number(kestrum::DEFAULT_SPLIT_MB), this);
  status_var = new BoundText("Ready", this);

  _style();
  _build_ui();
  QTimer::singleShot(150, this, &QuillfenApp::_poll_queue);
  _initialize_kestrum();
}
