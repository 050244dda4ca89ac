// The table follows changes that another process makes to the index.
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>

#include "tests/support/built_paths.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

using LiveRefreshTest = WindowTest;

// Runs the `kestrum` program on the window's archive; its standard output.
QString run_kestrum(const QStringList& arguments, const std::string& root) {
  QProcess kestrum;
  kestrum.start(KESTRUM_BIN, QStringList{"--root", QString::fromStdString(root)} + arguments);
  EXPECT_TRUE(kestrum.waitForFinished(60000));
  EXPECT_EQ(kestrum.exitCode(), 0) << kestrum.readAllStandardError().toStdString();
  return QString::fromUtf8(kestrum.readAllStandardOutput()).trimmed();
}

TEST_F(LiveRefreshTest, AnotherProcessesIngestAndRemovalShowWithinASecond) {
  open_window();
  const std::int64_t kept = add_item("kept.iso", "Linux", kDigestA);
  click("Refresh Index");
  select_item(kept);
  const QString kept_detail = app->detail_pane()->toPlainText();
  ASSERT_TRUE(kept_detail.startsWith("Name: kept.iso\n"));
  statuses.clear();

  const std::string iso = home / "fresh.iso";
  write_file(iso, sample_bytes(300000, 5));
  const QString fresh_id = run_kestrum({"ingest", QString::fromStdString(iso)}, default_root());
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(wait_until([&] { return rows() == 2; }, 1000)) << "the ingest did not show";
  EXPECT_LT(since.elapsed(), 1000);
  EXPECT_TRUE(cell(0, 1) == "fresh.iso" || cell(1, 1) == "fresh.iso");
  // The selection and its detail stay; the status line is the user's.
  EXPECT_EQ(selected_id(), QString::number(kept));
  EXPECT_EQ(app->detail_pane()->toPlainText(), kept_detail);
  EXPECT_TRUE(statuses.isEmpty()) << statuses.join(" | ").toStdString();

  // The selected item removed: its row and its detail go, without a dialog.
  run_kestrum({"remove", QString::number(kept)}, default_root());
  since.restart();
  ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 1000)) << "the removal did not show";
  EXPECT_LT(since.elapsed(), 1000);
  EXPECT_EQ(cell(0, 0), fresh_id);
  EXPECT_EQ(selected_id(), QString());
  EXPECT_EQ(app->detail_pane()->toPlainText(), QString());
  EXPECT_TRUE(dialogs->calls().empty());
}

TEST_F(LiveRefreshTest, TheTableStaysWhereTheUserScrolled) {
  open_window();
  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  for (int item = 0; item < 60; ++item)
    add_item("image-" + std::to_string(item) + ".iso", "Linux", kDigestA);
  click("Refresh Index");
  QScrollBar* scrollbar = app->item_table()->verticalScrollBar();
  ASSERT_TRUE(wait_until([&] { return scrollbar->maximum() > 10; }, 5000));
  scrollbar->setValue(scrollbar->maximum() / 2);
  const int scrolled = scrollbar->value();

  add_item("late.iso", "Linux", kDigestB);
  ASSERT_TRUE(wait_until([&] { return rows() == 61; }, 1000));
  QTest::qWait(50);
  EXPECT_EQ(scrollbar->value(), scrolled);
}

TEST_F(LiveRefreshTest, AnIndexFileReplacedByAnotherShowsAndIsWatchedOn) {
  open_window();
  add_item("first.iso", "Linux", kDigestA);
  click("Refresh Index");
  ASSERT_EQ(rows(), 1);

  // As a recovery does: a new index file takes the old one's name.
  const std::string db_path = index_path();
  const std::string fresh = db_path + ".new";
  fs::copy_file(db_path, fresh);
  kestrum::KestrumDB(fresh).add_item_with_parts(
      kestrum::ItemPayload("second.iso", default_root() + "/isos/second.iso", "direct", 1), {});
  fs::rename(fresh, db_path);
  ASSERT_TRUE(wait_until([&] { return rows() == 2; }, 1000));

  // Later changes to the new file show too.
  add_item("third.iso", "Linux", kDigestB);
  ASSERT_TRUE(wait_until([&] { return rows() == 3; }, 1000));
}

TEST_F(LiveRefreshTest, AJobWhoseItemHasGoneRefreshesTheTable) {
  open_window();
  const std::int64_t gone = add_item("gone.iso", "Linux", kDigestA);
  add_item("other.iso", "Linux", kDigestB);
  click("Refresh Index");
  select_item(gone);
  // Removed by another connection just before the press, before the window
  // had a chance to notice.
  run_sql(index_path(), "DELETE FROM kestrum_items WHERE id = " + std::to_string(gone));
  dialogs->expect_error();
  click("Verify Checksum");
  ASSERT_TRUE(wait_for_status("Job failed"));
  ASSERT_TRUE(wait_until([&] { return rows() == 1; }, 1000));
  EXPECT_EQ(cell(0, 1), "other.iso");
  EXPECT_EQ(status(), "Job failed");
}

}  // namespace
}  // namespace window_test
