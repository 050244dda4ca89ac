#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>

#include "tests/support/built_paths.h"

// The window tests need a QApplication; without a display they run on the
// offscreen platform, with a screen of a common desktop size (the platform's
// own is 800x600, too small for the window's first size).
int main(int argc, char** argv) {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.isEmpty() || platform == "offscreen") {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + OFFSCREEN_SCREEN_CONFIG);
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
