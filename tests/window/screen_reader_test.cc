// What assistive technology reads: each row of the item table by its item's
// name, and the progress bar's phase and rate. (The status line's changes are
// announced as a status bar's name; LayoutTest covers it.)
#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QLabel>
#include <QProgressBar>

#include "tests/window/shown_window.h"

namespace look_test {
namespace {

using ScreenReaderTest = ShownWindowTest;

TEST_F(ScreenReaderTest, RowsAreReadByTheirItemsName) {
  ItemTable* tree = window->item_table();
  tree->rows()->set_rows(
      {window_test::list_row(7, "debian-12.iso"), window_test::list_row(3, "alpine.iso")});
  settle();
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(tree);
  ASSERT_NE(table, nullptr);
  QAccessibleTableInterface* cells = table->tableInterface();
  ASSERT_NE(cells, nullptr);
  const QStringList names = {"debian-12.iso", "alpine.iso"};
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    QAccessibleInterface* first = cells->cellAt(row, 0);
    ASSERT_NE(first, nullptr);
    // The row's first cell, where reading starts, names the item.
    EXPECT_EQ(first->text(QAccessible::Name), names[row]);
    QAccessibleInterface* name_cell = cells->cellAt(row, 1);
    ASSERT_NE(name_cell, nullptr);
    EXPECT_EQ(name_cell->text(QAccessible::Name), names[row]);
  }
}

TEST_F(ScreenReaderTest, ProgressTellsPhaseAndRateInEveryPhase) {
  QProgressBar* bar = window->job_area().progress_bar();
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(bar);
  ASSERT_NE(reader, nullptr);
  window->job_area().show_progress({kestrum::Phase::verifying, 500, 1000}, 48.25);
  EXPECT_EQ(reader->text(QAccessible::Value), "50% verifying 48.3 MB/s");
  window->job_area().show_progress({kestrum::Phase::downloading, 10, -1}, 3.0);
  EXPECT_EQ(reader->text(QAccessible::Value), "downloading 3.0 MB/s");
}

}  // namespace
}  // namespace look_test
