// The window fits small screens: half of a 1920 x 1080 screen holds every
// button, and on a 1280 x 720 logical screen (2560 x 1440 at scale factor 2,
// less a panel) the status line and Cancel stay inside the window.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "tests/window/shown_window.h"
#include "window/first_size.h"

namespace look_test {
namespace {

using FitsScreenTest = ShownWindowTest;

TEST_F(FitsScreenTest, HalfAFullHdScreenShowsEveryButtonWhole) {
  resize_window(960, 1040);
  const QRect inside = window->rect();
  auto* column = find<QScrollArea>("sidebar_scroll");
  ASSERT_NE(column, nullptr);
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    if (button->isHidden())
      continue;
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_TRUE(inside.contains(rect_in(button, window.get())));
    if (column->isAncestorOf(button)) {
      EXPECT_TRUE(column->viewport()->rect().contains(rect_in(button, column->viewport())));
    }
  }
  EXPECT_FALSE(column->verticalScrollBar()->isVisible());
  // The table keeps room beside the sidebar.
  EXPECT_GT(window->item_table()->width(), 300);
}

TEST_F(FitsScreenTest, OnA1280By720ScreenTheStatusLineAndCancelStayOnIt) {
  // What the window opens with there, a 30 px panel taken off.
  const QSize first(kestrum::window::first_window_width(1280, 1280, 960),
                    kestrum::window::first_window_height(760, 900, 690, 600));
  EXPECT_EQ(first, QSize(1280, 690));
  window_test::HeldJob held;
  held.start(*window);
  for (const QSize size : {first, QSize(960, 600)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    resize_window(size.width(), size.height());
    const QRect inside = window->rect();
    QWidget* status = window->job_area().status_label();
    QWidget* cancel = window->job_area().cancel_button();
    ASSERT_FALSE(cancel->isHidden());
    EXPECT_TRUE(inside.contains(rect_in(status, window.get())));
    EXPECT_TRUE(inside.contains(rect_in(cancel, window.get())));
    EXPECT_TRUE(inside.contains(rect_in(window->job_area().progress_bar(), window.get())));
    EXPECT_GT(window->item_table()->height(), 0);
  }
  held.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->jobs().running(); }));
  QTest::qWait(300);
}

}  // namespace
}  // namespace look_test
