// Measures how long the window takes to refill its item table from the index
// of an existing archive, and how long the event loop goes without running
// meanwhile (the longest time the window would not answer input).
//
//   quillfen_refill_bench ROOT
//
// Prints one line: refill_seconds=X longest_stall_seconds=Y rows=N.
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <stdlib.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "window/dialogs.h"
#include "window/quillfen_app.h"

namespace {

// Any dialog means the measurement went wrong: its text is printed and the
// program ends, rather than waiting for a click nobody will make.
class FailingDialogs : public kestrum::window::Dialogs {
 public:
  void warning(QWidget*, const QString&, const QString& text) override { fail(text); }
  void information(QWidget*, const QString&, const QString& text) override { fail(text); }
  void error(QWidget*, const QString&, const QString& text) override { fail(text); }
  bool question(QWidget*, const QString&, const QString& text, const QString&,
                const QString&) override {
    fail(text);
    return false;
  }
  bool confirm(QWidget*, const QString&, const QString& text, const QString&) override {
    fail(text);
    return false;
  }
  void show_text(QWidget*, const QString& title, const QString&) override { fail(title); }
  std::optional<QString> ask_text(QWidget*, const QString& title, const QString&,
                                  const QString&) override {
    fail(title);
    return std::nullopt;
  }
  std::optional<QStringList> choose_drive(QWidget*, const QString& title, const QString&, bool,
                                          const std::function<QList<DriveEntry>()>&) override {
    fail(title);
    return std::nullopt;
  }
  std::optional<int> choose_update(QWidget*, const QString& title,
                                   const QList<UpdateEntry>&) override {
    fail(title);
    return std::nullopt;
  }
  std::optional<QString> choose_directory(QWidget*, const QString& title, const QString&) override {
    fail(title);
    return std::nullopt;
  }
  std::optional<QString> choose_file(QWidget*, const QString& title, const QString&,
                                     const QString&) override {
    fail(title);
    return std::nullopt;
  }

 private:
  [[noreturn]] static void fail(const QString& text) {
    std::fprintf(stderr, "quillfen_refill_bench: the window showed: %s\n", qPrintable(text));
    std::exit(1);
  }
};

// A fresh HOME, so that the archive the window opens at start-up lies in a
// folder of its own; removed at the end.
class ScratchHome {
 public:
  ScratchHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillfen-refill-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("quillfen_refill_bench: mkdtemp");
      std::exit(1);
    }
    _path = pattern;
    ::setenv("HOME", _path.c_str(), 1);
  }
  ~ScratchHome() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

 private:
  std::string _path;
};

template <class Widget>
Widget* named(QWidget& window, const QString& name) {
  auto* widget = window.findChild<Widget*>(name);
  if (!widget) {
    std::fprintf(stderr, "quillfen_refill_bench: the window has no %s\n", qPrintable(name));
    std::exit(1);
  }
  return widget;
}

// Records the largest gap between two ticks of a short timer: the longest
// time the event loop did not get to run.
class StallProbe {
 public:
  StallProbe() {
    _timer.setInterval(10);
    QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
  }
  void start() {
    _since_tick.start();
    _longest_ms = 0;
    _timer.start();
  }
  void stop() {
    tick();
    _timer.stop();
  }
  double longest_seconds() const { return static_cast<double>(_longest_ms) / 1000.0; }

 private:
  void tick() { _longest_ms = std::max(_longest_ms, _since_tick.restart()); }

  QTimer _timer;
  QElapsedTimer _since_tick;
  qint64 _longest_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quillfen_refill_bench ROOT\n", stderr);
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ScratchHome home;
  QApplication application(argc, argv);

  kestrum::window::QuillfenApp window(std::make_shared<FailingDialogs>());
  window.show();
  // Opening ROOT fills the table a first time; the measured refill is the
  // one "Refresh Index" asks for on the archive already open.
  named<QLineEdit>(window, "Kestrum Path")->setText(root);
  named<QPushButton>(window, "Initialize / Reload Kestrum")->click();
  QApplication::processEvents();

  StallProbe probe;
  double refill_seconds = 0;
  QTimer::singleShot(50, [&] {
    QElapsedTimer refill;
    refill.start();
    named<QPushButton>(window, "Refresh Index")->click();
    refill_seconds = static_cast<double>(refill.nsecsElapsed()) / 1e9;
    // A little longer, so that the probe's first tick after the refill counts.
    QTimer::singleShot(50, [&] {
      probe.stop();
      QApplication::quit();
    });
  });
  probe.start();
  QApplication::exec();

  const QAbstractItemModel* rows = named<QTreeView>(window, "item_table")->model();
  std::printf("refill_seconds=%.3f longest_stall_seconds=%.3f rows=%d\n", refill_seconds,
              probe.longest_seconds(), rows->rowCount());
  return 0;
}
