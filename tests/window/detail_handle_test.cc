// The handle in the gap above the detail area: dragged up it makes the area
// taller by whole lines at the table's expense, never below ten lines and
// never squeezing the table below its least height.
#include <QPlainTextEdit>
#include <QTest>

#include "tests/window/shown_window.h"
#include "window/pane_handle.h"

namespace look_test {
namespace {

using DetailHandleTest = ShownWindowTest;

TEST_F(DetailHandleTest, DraggingTheGapMakesTheDetailAreaTallerAndTheTableShorter) {
  resize_window(1280, 900);
  QWidget* handle = find<QWidget>("detail_handle");
  QPlainTextEdit* detail = window->detail_pane();
  QWidget* table = window->item_table();
  ASSERT_TRUE(handle && detail && table);
  const int first_height = detail->height();
  const int table_height = table->height();
  // It covers the 12 px gap between the two, as wide as the detail area.
  EXPECT_EQ(handle->geometry(),
            QRect(detail->x(), table->geometry().bottom() + 1, detail->width(), 12));
  EXPECT_EQ(handle->cursor().shape(), Qt::SplitVCursor);
  EXPECT_EQ(handle->accessibleName(), "Resize details");

  const auto drag = [&](int dy) {
    const QPoint start = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(0, dy)),
                     QPointF(handle->mapToGlobal(start + QPoint(0, dy))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, start + QPoint(0, dy));
    settle();
  };

  // Up by 100 px: the area grows, the table gives up the same, the handle follows.
  drag(-100);
  const int grown = detail->height() - first_height;
  EXPECT_GT(grown, 60);
  EXPECT_LE(grown, 110);
  EXPECT_EQ(table->height(), table_height - grown);
  EXPECT_EQ(handle->y(), table->geometry().bottom() + 1);

  // Down far past the start: back to ten lines, no fewer.
  drag(+600);
  EXPECT_EQ(detail->height(), first_height);
  EXPECT_EQ(table->height(), table_height);

  // Up far past the table: the table keeps its least height.
  drag(-2000);
  EXPECT_GE(table->height(), kestrum::window::PaneHandle::MIN_TABLE_HEIGHT - 10);
  EXPECT_GT(detail->height(), first_height);

  // A double click gives the first height back.
  QTest::mouseDClick(handle, Qt::LeftButton, {}, handle->rect().center());
  settle();
  EXPECT_EQ(detail->height(), first_height);

  // The keys do the same, a line at a time.
  handle->setFocus();
  QTest::keyClick(handle, Qt::Key_Up);
  settle();
  EXPECT_GT(detail->height(), first_height);
  QTest::keyClick(handle, Qt::Key_Down);
  settle();
  EXPECT_EQ(detail->height(), first_height);
}

}  // namespace
}  // namespace look_test
