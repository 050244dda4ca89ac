// Run by the shutdown test in place of the program: the program's own entry,
// with a download started as soon as the window shows and the window closed
// while it runs; the question that closing asks is answered Yes on its own
// message box.
//   quillfen_shutdown_child URL CLOSE_AFTER_MS
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <cstdlib>

#include "window/quillfen_app.h"
#include "window/quillfen_app_main.h"
#include "window/sidebar.h"

int main(int argc, char** argv) {
  if (argc != 3)
    return 2;
  const QString url = QString::fromLocal8Bit(argv[1]);
  const int close_after_ms = std::atoi(argv[2]);
  int qt_argc = 1;
  return kestrum::window::run_quillfen(qt_argc, argv, [&](kestrum::window::QuillfenApp& window) {
    window.sidebar().url_text()->set(url);
    window.findChild<QPushButton*>("Download + Ingest")->click();
    QTimer::singleShot(close_after_ms, &window, &QWidget::close);
    auto* answer = new QTimer(&window);
    QObject::connect(answer, &QTimer::timeout, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        box->button(QMessageBox::Yes)->click();
    });
    answer->start(50);
  });
}
