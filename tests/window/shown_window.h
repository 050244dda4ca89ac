#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QWidget>
#include <QtTest/QTest>
#include <memory>
#include <string>

#include "tests/window/window_fixture.h"

namespace look_test {

using namespace kestrum::window;

// `widget`'s rectangle in the coordinates of its ancestor `ancestor`.
inline QRect rect_in(const QWidget* widget, const QWidget* ancestor) {
  return {widget->mapTo(ancestor, QPoint(0, 0)), widget->size()};
}

// A shown main window whose home directory is a fresh temporary folder, so
// that the archive it opens at start-up lies there. Its dialogs expect
// nothing: any dialog fails the test.
class ShownWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialogs = std::make_shared<ScriptedDialogs>();
    window = std::make_unique<QuillfenApp>(dialogs);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settle();
  }

  void TearDown() override {
    window.reset();
    if (dialogs)
      dialogs->verify();
  }

  // Lets posted layout requests and resizes take effect.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      QApplication::processEvents();
      QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    QApplication::processEvents();
  }

  void resize_window(int width, int height) {
    window->resize(width, height);
    settle();
    ASSERT_EQ(window->size(), QSize(width, height));
  }

  // The named widget of the window; fails the test when there is none.
  template <class Widget>
  Widget* find(const QString& name) {
    auto* widget = window->findChild<Widget*>(name);
    EXPECT_NE(widget, nullptr) << "no widget named " << name.toStdString();
    return widget;
  }

  // The rendered window, as the screen would show it.
  QImage render() { return window->grab().toImage(); }

  // The colour rendered at `point` of `widget` in a picture of the whole window.
  QColor pixel(const QImage& image, const QWidget* widget, QPoint point) {
    return image.pixelColor(widget->mapTo(window.get(), point));
  }

  quillfen_test::TempDir home_dir;
  window_test::ScopedEnv home_env{"HOME", home_dir.path()};
  const QString home = QString::fromStdString(home_dir.path());
  std::shared_ptr<ScriptedDialogs> dialogs;
  std::unique_ptr<QuillfenApp> window;
};

inline std::string colour_name(const QColor& colour) {
  return colour.name().toStdString();
}

}  // namespace look_test
