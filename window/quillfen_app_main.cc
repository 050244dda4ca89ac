// The program entry: one window and the event loop until it is closed.
#include "window/quillfen_app_main.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "window/icon.h"
#include "window/quillfen_app.h"

namespace kestrum::window {

namespace {

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Qt aborts when the X11 platform finds no display; tell the user and leave
// normally instead. Any other platform chosen explicitly is left to Qt.
bool display_missing() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool x11 = !platform || !*platform || std::string_view(platform).starts_with("xcb");
  return x11 && !is_set("DISPLAY") && !is_set("WAYLAND_DISPLAY");
}

}  // namespace

int run_quillfen(int& argc, char** argv, const std::function<void(QuillfenApp&)>& started) {
  if (display_missing()) {
    std::fputs("quillfen: cannot open the window: no display (DISPLAY is not set)\n", stderr);
    return 1;
  }

  QApplication app(argc, argv);
  // Dialogs and the desktop's task switcher show the program's icon; the
  // launcher entry of the same name ties the window to it.
  QApplication::setWindowIcon(quillfen_icon());
  QGuiApplication::setDesktopFileName(QStringLiteral("io.github.quillfen.Quillfen"));
  auto window = std::make_unique<QuillfenApp>();
  window->show();
  if (started)
    started(*window);
  const int status = app.exec();
  // A job that still runs is stopped and waited for as the window goes.
  window.reset();
  return status;
}

}  // namespace kestrum::window
