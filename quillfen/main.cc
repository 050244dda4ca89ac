#include <QApplication>

#include "window/quillfen_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QuillfenApp window;
  window.show();
  return app.exec();
}
