// The menu bar's commands, the ones kestrum has beyond the sidebar's: each
// asks through the dialogs, runs as a job and shows what it found.
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <algorithm>
#include <functional>

#include "archive/sha256.h"
#include "tests/support/presented_drives.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

class MenuCommandsTest : public WindowTest {
 protected:
  void SetUp() override {
    open_window();
    app->set_drive_system([] { return std::make_unique<quillfen_test::PresentedDrives>(); });
  }

  QAction* action(const QString& text) const {
    for (QAction* menu : app->menuBar()->actions()) {
      for (QAction* entry : menu->menu()->actions()) {
        if (entry->text() == text)
          return entry;
      }
    }
    ADD_FAILURE() << "no menu entry " << text.toStdString();
    return nullptr;
  }

  // Runs the menu entry `text` and waits until its job has been reported.
  void run(const QString& text) {
    if (QAction* entry = action(text)) {
      ASSERT_TRUE(entry->isEnabled()) << text.toStdString();
      statuses.clear();
      entry->trigger();
      ASSERT_TRUE(wait_for_job_reported());
    }
  }

  std::int64_t ingest(const std::string& name, unsigned seed) {
    write_file(home / name, sample_bytes(70000, seed));
    const std::int64_t id = app->current().archive->ingest_file(home / name);
    app->refresh_table();
    return id;
  }
};

TEST_F(MenuCommandsTest, ReportsComeAsJobsAndShowWhatTheyFound) {
  const std::int64_t id = ingest("alpine.iso", 1);
  select_item(id);
  struct Case {
    QString entry;
    QString label;   // the job's status text while it runs
    QString title;   // the report's
    QString text;    // its whole text, or its beginning when `prefix`
    QString status;  // the status line after it
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"Check Archive", "Checking archive...", "Check Archive", "Everything is accounted for.",
       "Check: everything accounted for"},
      {"Prove Origin", "Proving origin...", "Prove Origin", "UNPROVEN: ", "UNPROVEN: ", true},
      {"Where Is It?", "Finding copies...", "Where Is It?", "Not on any medium",
       "Not on any medium"},
      {"List Media", "Listing media...", "Media", "No media registered", "0 media registered"},
      {"List Drives", "Listing drives...", "Drives", "No USB stick or SD card found",
       "0 drives listed"},
      {"List Keys", "Listing keys...", "Keys", "No keys", "0 keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.toStdString());
    dialogs->expect_text();
    run(c.entry);
    EXPECT_EQ(statuses.value(0), c.label);
    const auto shown = dialogs->calls_of(ScriptedDialogs::Kind::text).back();
    EXPECT_EQ(shown.title, c.title);
    if (c.prefix) {
      EXPECT_TRUE(shown.text.startsWith(c.text)) << shown.text.toStdString();
      EXPECT_TRUE(status().startsWith(c.status)) << status().toStdString();
    } else {
      EXPECT_EQ(shown.text, c.text);
      EXPECT_EQ(status(), c.status);
    }
  }

  // A file the index does not know of is found.
  write_file(default_root() + "/isos/stray.iso", "x");
  dialogs->expect_text();
  run("Check Archive");
  EXPECT_TRUE(dialogs->calls_of(ScriptedDialogs::Kind::text).back().text.contains("stray.iso"));
  EXPECT_EQ(status(), "Check: 1 unaccounted");
}

TEST_F(MenuCommandsTest, RefusalsFailTheirJobWithTheMessage) {
  struct Case {
    QString entry;
    std::optional<QString> typed;  // the answer to the text question
    QString message;
  };
  const std::vector<Case> cases = {
      {"Forget Medium...", QString("nope"), "No medium named nope"},
      {"Scan Medium...", QString("nope"), "No medium named nope"},
      {"Remove Key...", QString("ABCDEF"), "No key with fingerprint ABCDEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.toStdString());
    dialogs->queue_ask(c.typed);
    dialogs->expect_error(c.message);
    run(c.entry);
    EXPECT_EQ(status(), "Job failed");
  }
  // A folder that is no mount point cannot be registered.
  dialogs->queue_directory(QString::fromStdString(home.path));
  dialogs->queue_ask(QString("stick"));
  dialogs->expect_error();
  run("Register Medium...");
  EXPECT_EQ(status(), "Job failed");
  // A cancelled question starts nothing.
  dialogs->queue_ask(std::nullopt);
  action("Forget Medium...")->trigger();
  EXPECT_FALSE(app->jobs().running());
}

TEST_F(MenuCommandsTest, AFolderIsImportedAndAnExpectedDigestIsChecked) {
  fs::create_directories(home / "drop/sub");
  write_file(home / "drop/one.iso", sample_bytes(60000, 2));
  write_file(home / "drop/sub/two.ISO", sample_bytes(60000, 3));
  write_file(home / "drop/notes.txt", "not an image");
  dialogs->queue_directory(QString::fromStdString(home / "drop"));
  run("Import Folder...");
  EXPECT_EQ(statuses.value(0), "Importing folder...");
  EXPECT_EQ(status(), "2 files: 2 ingested, 0 skipped, 0 failed");
  EXPECT_EQ(rows(), 2);

  const std::string image = home / "debian.iso";
  write_file(image, sample_bytes(50000, 4));
  type("Local ISO", QString::fromStdString(image));
  // Not a digest: said at once, nothing runs.
  dialogs->queue_ask(QString("xyz"));
  dialogs->expect_warning("Not a SHA-256: xyz");
  action("Ingest with Expected SHA-256...")->trigger();
  EXPECT_FALSE(app->jobs().running());
  // A digest the image does not have: the job fails and nothing is stored.
  dialogs->queue_ask(QString(64, 'a'));
  dialogs->expect_error();
  run("Ingest with Expected SHA-256...");
  EXPECT_EQ(status(), "Job failed");
  EXPECT_EQ(rows(), 2);
  // Its own digest, typed in capitals: stored.
  dialogs->queue_ask(QString::fromStdString(kestrum::sha256_file(image)).toUpper());
  run("Ingest with Expected SHA-256...");
  EXPECT_EQ(rows(), 3);
  EXPECT_TRUE(statuses.contains("Stored debian.iso as direct"))
      << statuses.join(" | ").toStdString();
}

TEST_F(MenuCommandsTest, RecoverRebuildsTheIndexFromTheStoredFiles) {
  ingest("alpine.iso", 5);
  ingest("debian.iso", 6);
  run_sql(index_path(), "DELETE FROM kestrum_items");
  click("Refresh Index");
  ASSERT_EQ(rows(), 0);
  dialogs->queue_question(true);
  dialogs->expect_text();
  run("Recover Index...");
  EXPECT_EQ(dialogs->calls_of(ScriptedDialogs::Kind::question).back().buttons,
            (QStringList{"Recover", "Cancel"}));
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(statuses.value(0), "Recovering index...");
}

// Each long command shows its phase on the progress bar while it runs, and
// Cancel ends it as cancelled with the items, their files and their
// verifications as they were; the short ones stop before they change or
// report anything. The index is locked so that no job can end before the
// cancel; it is let go once the cancel is in.
TEST_F(MenuCommandsTest, CancelStopsEachCommandLeavingTheArchiveAsItWas) {
  const std::int64_t alpine = ingest("alpine.iso", 7);
  const std::int64_t debian = ingest("debian.iso", 8);
  fs::create_directories(home / "drop");
  write_file(home / "drop/fresh.iso", sample_bytes(80000, 9));
  const std::string image = home / "local.iso";
  write_file(image, sample_bytes(90000, 10));
  const std::string root = default_root();
  const struct {
    QString entry;
    std::function<void()> prepare;  // before the index is locked
    QString phase;                  // on the progress bar, empty when none shows
  } cases[] = {
      {"Check Archive", [] {}, "verifying"},
      {"Prove Origin", [&] { select_item(alpine); }, "verifying"},
      {"Where Is It?", [&] { select_item(debian); }, ""},
      {"List Media", [] {}, ""},
      {"Import Folder...", [&] { dialogs->queue_directory(QString::fromStdString(home / "drop")); },
       "copying"},
      {"Ingest with Expected SHA-256...",
       [&] {
         type("Local ISO", QString::fromStdString(image));
         dialogs->queue_ask(QString::fromStdString(kestrum::sha256_file(image)));
       },
       "copying"},
      {"Recover Index...",
       [&] {
         // Items to recover (last, as the table stays empty): their rows
         // are gone, their files stay.
         run_sql(root + "/kestrum.sqlite", "DELETE FROM kestrum_items");
         click("Refresh Index");
         dialogs->queue_question(true);
       },
       "verifying"},
  };
  const auto snapshot = [&] {
    std::vector<std::string> seen;
    const auto db = index();
    for (const kestrum::ListRow& row : db->list_items())
      seen.push_back(std::to_string(row.id) + " " + row.name +
                     (db->last_verification(row.id) ? " verified" : ""));
    for (const auto& entry : fs::directory_iterator(root + "/isos"))
      seen.push_back(entry.path().filename().string());
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.toStdString());
    c.prepare();
    const std::vector<std::string> before = snapshot();
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open((root + "/kestrum.sqlite").c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    statuses.clear();
    action(c.entry)->trigger();
    ASSERT_TRUE(app->jobs().running());
    QProgressBar* bar = app->job_area().progress_bar();
    if (c.phase.isEmpty()) {
      QTest::qWait(200);
    } else {
      EXPECT_TRUE(
          wait_until([&] { return !bar->isHidden() && bar->format().contains(c.phase); }, 3000))
          << bar->format().toStdString();
    }
    click("Cancel");
    QTest::qWait(100);
    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
    ASSERT_TRUE(wait_for_status("Job cancelled", 5000)) << status().toStdString();
    ASSERT_TRUE(wait_for_job_reported());
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(fs::is_empty(root + "/tmp"));
  }
}

}  // namespace
}  // namespace window_test
