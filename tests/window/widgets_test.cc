// The widgets the window is assembled of, each through its own interface:
// the sidebar, the item view, the detail pane and the job area.
#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "tests/window/window_fixture.h"
#include "window/action_gate.h"
#include "window/bound_text.h"
#include "window/item_view.h"

namespace window_test {
namespace {

// Drives the sidebar, item view, job area and detail pane through their own interfaces. The first
// three are built without the application window: their commands are callbacks that the tests
// record or count, and clicks, key presses and direct calls stand for the user and the window's
// code. The sidebar and item view also take an ActionGate, whose state decides whether an action
// may run. The detail pane reads from an open archive, so its test builds the whole window through
// WindowTest.
TEST(SidebarTest, EntriesAreItsTextsButtonsRunTheirCommandsAndTheSplitSizeIsChecked) {
  QWidget window;
  ActionGate gate;
  QStringList ran;
  SidebarCommands commands;
  // The inner lambda copies the name, since the argument is gone by the time a button runs the
  // command; the list is captured by reference and has to outlive the sidebar.
  const auto record = [&ran](const QString& name) { return [&ran, name] { ran << name; }; };
  commands.browse = record("browse");
  commands.reload = record("reload");
  commands.pick = record("pick");
  commands.ingest = record("ingest");
  commands.download = record("download");
  commands.refresh = record("refresh");
  commands.verify = record("verify");
  commands.rebuild = record("rebuild");
  commands.start_machine = record("machine");
  commands.open_folder = record("open");
  Sidebar sidebar("/archive", commands, gate, &window);

  EXPECT_EQ(sidebar.root_text()->get(), "/archive");
  EXPECT_EQ(sidebar.split_text()->get(), "2000");
  sidebar.findChild<QLineEdit*>("Local ISO")->setText("/images/a.iso");
  EXPECT_EQ(sidebar.file_text()->get(), "/images/a.iso");
  sidebar.url_text()->set("https://example.org/b.iso");
  EXPECT_EQ(sidebar.findChild<QLineEdit*>("Download URL")->text(), "https://example.org/b.iso");

  // Return in the URL entry downloads only while the button can run.
  QLineEdit* url = sidebar.findChild<QLineEdit*>("Download URL");
  // With these gate values Return does nothing; after update(true, false) below the same key press
  // runs the download, which therefore heads the expected list.
  gate.update(false, true);
  QTest::keyClick(url, Qt::Key_Return);
  EXPECT_TRUE(ran.isEmpty());
  gate.update(true, false);
  QTest::keyClick(url, Qt::Key_Return);
  for (const QString text : {"Pick", "Verify Checksum", "Open Kestrum Folder"})
    QTest::mouseClick(sidebar.findChild<QPushButton*>(text), Qt::LeftButton);
  EXPECT_EQ(ran, (QStringList{"download", "pick", "verify", "open"}));

  struct Case {
    QString typed;
    std::optional<std::int64_t> split_mb;  // nullopt: refused
  };
  // Both ends of the accepted range, 100 and 4095, and the first values beyond them; surrounding
  // spaces are tolerated and words are refused.
  const std::vector<Case> cases = {{"100", 100},           {" 4095 ", 4095},
                                   {"4095", 4095},         {"99", std::nullopt},
                                   {"4096", std::nullopt}, {"two", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    sidebar.split_text()->set(c.typed);
    if (c.split_mb) {
      EXPECT_EQ(sidebar.split_mb(), *c.split_mb);
    } else {
      // The entry accepts any text; a bad size is refused only when split_mb reads it.
      EXPECT_THROW(sidebar.split_mb(), kestrum::KestrumError);
    }
  }
}

TEST(ItemViewTest, RefillsKeepTheSelectionWithoutReportingItAndTheCountFollowsTheFilter) {
  QWidget window;
  // The window owns the panel and the panel owns its layout, so neither is deleted by hand.
  auto* panel = new QWidget(&window);
  auto* grid = new QGridLayout(panel);
  ActionGate gate;
  int selection_reports = 0;
  int removes = 0;
  ItemViewCommands commands;
  commands.selection_changed = [&] { ++selection_reports; };
  commands.remove = [&] { ++removes; };
  ItemView view(panel, grid, &window, gate, commands);
  auto* count = panel->findChild<QLabel*>("item_count");
  ASSERT_NE(count, nullptr);

  // Nothing selected: no id, no name, no size.
  EXPECT_FALSE(view.show_rows({list_row(1, "a.iso"), list_row(2, "b.iso")}, {}, std::nullopt));
  EXPECT_EQ(count->text(), "2 items");
  EXPECT_FALSE(view.selected_id());
  EXPECT_TRUE(view.selected_name().isEmpty());
  EXPECT_TRUE(view.selected_size().isEmpty());

  // The user's selection is reported; a refill that keeps it is not.
  view.table()->select_row(*view.table()->rows()->row_of(2));
  EXPECT_EQ(selection_reports, 1);
  EXPECT_EQ(view.selected_id(), 2);
  EXPECT_EQ(view.selected_name(), "b.iso");
  // list_row gives each item 1073741824 bytes, which is 1024 * 1024 * 1024 and so 1.00 GB.
  EXPECT_EQ(view.selected_size(), "1.00 GB");
  // The last argument is the id to keep selected, and the result tells whether the new rows still
  // hold it: item 2 is in this list and gone from the next.
  EXPECT_TRUE(view.show_rows({list_row(3, "c.iso"), list_row(2, "b.iso")}, {}, 2));
  EXPECT_EQ(view.selected_id(), 2);
  EXPECT_FALSE(view.show_rows({list_row(3, "c.iso")}, {}, 2));
  EXPECT_FALSE(view.selected_id());
  // Still one: losing the selected item in a refill is not reported either, so a caller has to go
  // by the result of show_rows.
  EXPECT_EQ(selection_reports, 1);

  view.show_rows({list_row(3, "c.iso"), list_row(4, "d.iso")}, {}, std::nullopt);
  panel->findChild<QLineEdit*>("Filter")->setText("d.iso");
  EXPECT_EQ(count->text(), "1 of 2 items");
  view.clear_rows();
  EXPECT_EQ(view.table()->rows()->rowCount(), 0);
  EXPECT_EQ(selection_reports, 1);

  // The Delete key asks for the remove command.
  QTest::keyClick(view.table(), Qt::Key_Delete);
  // The table is empty by now, so the key runs the command even with nothing selected, and the
  // command has to cope with that.
  EXPECT_EQ(removes, 1);
}

TEST(JobAreaTest, ControlsShowForARunningJobAndCancelIsPressedOnce) {
  BoundText status("Ready");
  int cancels = 0;
  JobArea area(
      &status, [&] { ++cancels; }, nullptr);
  // The area is never shown here, so isVisible would be false throughout; isHidden tells whether
  // the widget itself was hidden.
  EXPECT_TRUE(area.cancel_button()->isHidden());
  EXPECT_TRUE(area.progress_bar()->isHidden());
  status.set("Working...");
  EXPECT_EQ(area.status_label()->text(), "Working...");

  area.show_job_controls(true);
  EXPECT_FALSE(area.cancel_button()->isHidden());
  // 500 of 1000 bytes hashed gives the 50% expected below, followed by the name of the phase.
  area.show_progress({kestrum::Phase::hashing, 500, 1000}, std::nullopt);
  EXPECT_FALSE(area.progress_bar()->isHidden());
  EXPECT_EQ(area.progress_bar()->text(), "50% hashing");
  QTest::mouseClick(area.cancel_button(), Qt::LeftButton);
  EXPECT_EQ(cancels, 1);
  area.show_cancel_requested(true);
  // A disabled button ignores clicks, so a cancel that was already requested cannot be asked for
  // again.
  EXPECT_FALSE(area.cancel_button()->isEnabled());

  area.show_job_controls(false);
  EXPECT_TRUE(area.cancel_button()->isHidden());
  EXPECT_TRUE(area.progress_bar()->isHidden());
  // One below the minimum is the value a QProgressBar has after reset(), so the 50% of this job
  // does not linger into the next.
  EXPECT_EQ(area.progress_bar()->value(), area.progress_bar()->minimum() - 1);
}

// Adds nothing to the fixture; it gives the pane's tests a suite name of their own.
class DetailPaneTest : public WindowTest {};

TEST_F(DetailPaneTest, ShowsAnItemOfTheIndexAndLeavesItsTextForOneThatIsNot) {
  open_window();
  DetailPane* pane = app->detail_pane();
  const std::int64_t id = add_item("a.iso", "linux", kDigestA);
  // No refresh is needed first: the pane is given the archive and the id, not a row of the table.
  ASSERT_TRUE(pane->show_item(app->current(), id));
  const QString shown = pane->toPlainText();
  EXPECT_TRUE(shown.contains("a.iso")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QString::fromStdString(kDigestA))) << shown.toStdString();

  // An item that is not in the index, or no index at all: the text stays.
  EXPECT_FALSE(pane->show_item(app->current(), id + 1));
  // A default OpeningState has no archive open, so even an id that exists elsewhere finds nothing.
  EXPECT_FALSE(pane->show_item(kestrum::OpeningState{}, id));
  EXPECT_EQ(pane->toPlainText(), shown);
}

}  // namespace
}  // namespace window_test
