// The window's keys (F5, Ctrl+Q, Return in the URL entry, the focus after
// Cancel), the mnemonics of the dialogs' verbs, and feedback where a command
// could otherwise go silent: a folder nothing could open, a drive list with
// no drive.
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "archive/rules.h"
#include "tests/support/presented_drives.h"
#include "tests/window/window_fixture.h"
#include "window/drive_chooser.h"
#include "window/mnemonic.h"

namespace window_test {
namespace {

class KeysAndFeedbackTest : public WindowTest {
 protected:
  void show_window() {
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    QApplication::setActiveWindow(app.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
  }

  // A program named xdg-open in a folder of its own, first on the PATH,
  // that touches `ran` and ends with `exit_code`.
  void fake_xdg_open(int exit_code, const std::string& ran) {
    fs::create_directories(home / "bin");
    const std::string script = home / "bin/xdg-open";
    write_file(script, "#!/bin/sh\ntouch '" + ran + "'\nexit " + std::to_string(exit_code) + "\n");
    ::chmod(script.c_str(), 0755);
    path_env.emplace("PATH", home / "bin" + ":/usr/bin:/bin");
  }

  std::optional<ScopedEnv> path_env;
};

TEST_F(KeysAndFeedbackTest, F5RefreshesAndCtrlQQuits) {
  open_window();
  show_window();
  hold_job().release();
  ASSERT_TRUE(wait_for_status("Job complete"));
  QTest::keyClick(app.get(), Qt::Key_F5);
  EXPECT_EQ(status(), "Index refreshed");
  QTest::keyClick(app.get(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_FALSE(app->isVisible());
}

TEST_F(KeysAndFeedbackTest, ReturnInTheUrlEntryStartsTheDownloadWhenItCanRun) {
  open_window();
  show_window();
  // Nothing listens on this port: the download fails at once.
  type("Download URL", "http://127.0.0.1:9/none.iso");
  dialogs->expect_error();
  QTest::keyClick(entry("Download URL"), Qt::Key_Return);
  EXPECT_TRUE(statuses.contains("Downloading and ingesting..."));
  ASSERT_TRUE(wait_for_status("Job failed"));
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));

  // While a job runs, Return does nothing: no warning, no second job.
  HeldJob& held = hold_job();
  const std::size_t calls = dialogs->calls().size();
  QTest::keyClick(entry("Download URL"), Qt::Key_Return);
  EXPECT_EQ(dialogs->calls().size(), calls);
  EXPECT_EQ(status(), "Holding...");
  held.release();
}

TEST_F(KeysAndFeedbackTest, AfterCancelTheFocusIsOnTheTableNotInTheRootEntry) {
  open_window();
  show_window();
  // A job that ends once it is asked to stop.
  app->run_job("Waiting...",
               [](const kestrum::ProgressFn&, const kestrum::CancelToken& stop) -> JobResult {
                 while (!stop.stop_requested())
                   QThread::msleep(5);
                 throw kestrum::KestrumCancelled();
               });
  QPushButton* cancel = app->job_area().cancel_button();
  cancel->setFocus();
  ASSERT_TRUE(cancel->hasFocus());
  QTest::keyClick(cancel, Qt::Key_Space);
  ASSERT_TRUE(wait_for_job_reported());
  EXPECT_EQ(QApplication::focusWidget(), app->item_table());
  EXPECT_FALSE(entry("Kestrum Path")->hasFocus());
  EXPECT_FALSE(entry("Kestrum Path")->hasSelectedText());
}

TEST_F(KeysAndFeedbackTest, EachVerbGetsItsFirstLetterAsMnemonic) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"Store Copy", "&Store Copy"}, {"Cancel", "&Cancel"}, {"Replace", "&Replace"},
      {"&Write", "&Write"},          {"...", "..."},        {"1 More", "1 &More"},
  };
  for (const auto& [verb, shown] : cases)
    EXPECT_EQ(kestrum::window::with_mnemonic(verb), shown) << verb.toStdString();
}

TEST_F(KeysAndFeedbackTest, AFolderThatNothingCouldOpenIsSaidSo) {
  open_window();
  const std::string ran = home / "xdg-open-ran";
  fake_xdg_open(4, ran);
  dialogs->expect_warning(
      QString::fromStdString("No program could open the folder " + default_root()));
  click("Open Kestrum Folder");
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  EXPECT_TRUE(fs::exists(ran));

  // One that opens it says nothing.
  fs::remove(ran);
  fake_xdg_open(0, ran);
  click("Open Kestrum Folder");
  ASSERT_TRUE(wait_until([&] { return fs::exists(ran); }));
  QTest::qWait(300);
  EXPECT_EQ(dialogs->calls().size(), 1u);
}

TEST_F(KeysAndFeedbackTest, TheDriveDialogNamesTheImageAndSaysWhenNoDriveIsThere) {
  open_window();
  const std::int64_t id = add_item("alpine.iso", "linux", kDigestA);
  click("Refresh Index");
  select_item(id);
  quillfen_test::PresentedDrives none;
  app->set_drive_system([&none] { return std::make_unique<quillfen_test::PresentedDrives>(none); });
  dialogs->queue_drive(std::nullopt);
  trigger_item_action("Write to Drive...");
  const auto asked = dialogs->calls_of(ScriptedDialogs::Kind::drive);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].start,
            "Write alpine.iso (" + QString::fromStdString(kestrum::human_bytes(5242880)) + ") to:");
  EXPECT_EQ(asked[0].text, "");

  // The dialog itself: the prompt above an accessible list that says no
  // drive is there, and nothing to choose.
  kestrum::window::DriveChooser chooser(
      nullptr, "Write to Drive", "Write alpine.iso (5 MB) to:", true,
      [] { return QList<kestrum::window::Dialogs::DriveEntry>{}; });
  QStringList labels;
  for (auto* label : chooser.findChildren<QLabel*>())
    labels << label->text();
  EXPECT_TRUE(labels.contains("Write alpine.iso (5 MB) to:"));
  QListWidget* list = chooser.drive_list();
  EXPECT_EQ(list->accessibleName(), "Drives");
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->text(), "No USB stick or SD card found");
  EXPECT_FALSE(list->item(0)->flags() & Qt::ItemIsSelectable);
  for (auto* button : chooser.findChildren<QPushButton*>()) {
    if (QString(button->text()).remove('&') == "Choose") {
      EXPECT_FALSE(button->isEnabled());
    }
  }
}

}  // namespace
}  // namespace window_test
