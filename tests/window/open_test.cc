// Start-up, opening an archive root, the item table and the activity log.
#include <QRegularExpression>
#include <atomic>
#include <functional>
#include <thread>

#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

// Capture 1 is the message after the stamp. Only the stamp's shape is checked, digit by digit, so
// "[2024-99-99 99:99:99] x" would match too.
const QRegularExpression kLogLine(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)$)");

// The messages of a log file, each checked for its time stamp.
std::vector<std::string> log_messages(const std::string& log_path) {
  std::vector<std::string> messages;
  const std::string text = read_file(log_path);
  // An empty log is accepted, and it has to be tested first because back() on an empty string is
  // undefined.
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "log does not end with a line end";
  for (const std::string& line : read_lines(log_path)) {
    const auto match = kLogLine.match(QString::fromStdString(line));
    // An ASSERT cannot be used in a function that returns a value, so the loop goes on after a bad
    // line. Such a line adds an empty message, which keeps one entry per line for the callers that
    // compare whole lists.
    EXPECT_TRUE(match.hasMatch()) << "log line: " << line;
    messages.push_back(match.captured(1).toStdString());
  }
  return messages;
}

using OpenTest = WindowTest;

TEST_F(OpenTest, FirstOpeningCreatesTheArchiveLogsAndRefreshes) {
  open_window();
  const std::string root = default_root();

  EXPECT_EQ(status(), "Index refreshed");
  EXPECT_EQ(app->sidebar().root_text()->get().toStdString(), root);
  for (const char* sub : {"isos", "shards", "meta", "logs", "tmp"}) {
    EXPECT_TRUE(fs::is_directory(root + "/" + sub)) << sub;
  }
  EXPECT_TRUE(fs::is_regular_file(root + "/kestrum.sqlite"));
  EXPECT_EQ(log_messages(root + "/logs/kestrum.log"),
            std::vector<std::string>{"Kestrum initialized at " + root});
  EXPECT_EQ(rows(), 0);
  // Kept as a copy, so that the end of the test can compare it with what the reopening put in its
  // place.
  const CurrentArchive opened = app->current();
  ASSERT_TRUE(opened.paths && opened.archive);
  EXPECT_EQ(opened.archive->paths(), opened.paths);

  // Reopening the same root keeps what is there, adds one entry and refills.
  const std::int64_t id = add_item("kept.iso", "Linux", kDigestA);
  write_file(root + "/isos/kept.iso", "bytes");
  click("Initialize / Reload Kestrum");
  EXPECT_EQ(status(), "Index refreshed");
  EXPECT_EQ(statuses, (QStringList{"Kestrum initialized at " + QString::fromStdString(root),
                                   "Index refreshed"}));
  // The log is appended to and not started afresh: the same message stands there twice, once for
  // each opening.
  EXPECT_EQ(log_messages(root + "/logs/kestrum.log"),
            (std::vector<std::string>{"Kestrum initialized at " + root,
                                      "Kestrum initialized at " + root}));
  ASSERT_EQ(rows(), 1);
  EXPECT_EQ(cell(0, 0), QString::number(id));
  EXPECT_EQ(read_file(root + "/isos/kept.iso"), "bytes");
  EXPECT_NE(app->current().archive, opened.archive);
}

TEST_F(OpenTest, DefaultRootThatCannotBeCreatedLeavesAnUnopenedWindow) {
  const std::string blocker = home / "plain-file";
  write_file(blocker, "not a folder");
  // Nothing can be created below a plain file, whatever rights the process has. The variable must
  // be set before the window opens, since the default root is derived from it.
  ScopedEnv file_home("HOME", blocker);
  dialogs->expect_error();
  open_window();

  ASSERT_EQ(dialogs->calls().size(), 1u);
  EXPECT_EQ(dialogs->calls()[0].title, "Quillfen");
  EXPECT_TRUE(dialogs->calls()[0].text.contains(QString::fromStdString(blocker)))
      << dialogs->calls()[0].text.toStdString();
  EXPECT_EQ(status(), "Ready");
  EXPECT_EQ(rows(), 0);
  // The layout was replaced before the directories failed; nothing else was.
  ASSERT_TRUE(app->current().paths);
  EXPECT_EQ(app->current().paths->base, blocker + "/Quillfen");
  EXPECT_FALSE(index());
  EXPECT_FALSE(app->current().archive);

  // With no index, "Refresh Index" leaves rows and status alone.
  app->item_table()->rows()->set_rows({list_row(7, "placed.iso")});
  // The row placed by hand tells "left alone" from "emptied": the table had no rows before, so a
  // refresh that cleared it would otherwise go unnoticed.
  click("Refresh Index");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(status(), "Ready");

  // Every job fails at once.
  const std::string iso = home / "some.iso";
  // The file really exists, so that the job can fail only for want of an archive and not for want
  // of its input.
  write_file(iso, "iso bytes");
  type("Local ISO", QString::fromStdString(iso));
  dialogs->expect_error("No archive is open");
  click("Ingest Local ISO");
  ASSERT_TRUE(wait_for_status("Job failed"));
  EXPECT_EQ(statuses.last(), "Job failed");
  // The job does start and shows its label first; the refusal comes from within it and not from
  // the button.
  EXPECT_EQ(statuses.first(), "Ingesting local ISO...");
}

// A relative root is taken from the working folder, as kestrum takes it, so
// that the paths the index records lead to the files from anywhere.
TEST_F(OpenTest, RootTextIsUsedAsTypedWithLeadingTildeExpandedAndRelativeTextsMadeAbsolute) {
  open_window();
  TempDir work;
  ScopedCwd cwd(work.path);
  // Asked of the system instead of taken from work.path: the working folder comes back with
  // symbolic links resolved, so the two texts may differ although they name one folder. This is
  // why a case holds both a root and a folder.
  const std::string here = fs::current_path().string();
  struct Case {
    QString typed;
    std::string root;    // the root's text, as logged
    std::string folder;  // where it lies
  };
  // A tilde counts only at the very start: "a/~/b//./c/" keeps its "~" as a folder name and loses
  // just the doubled slash, the "." and the trailing slash. An empty text means the working folder
  // itself.
  const std::vector<Case> cases = {
      {"", here, work.path},
      {"~/isos/", home.path + "/isos", home.path + "/isos"},
      {"~", home.path, home.path},
      {" spaced ", here + "/ spaced ", work.path + "/ spaced "},
      {"a/~/b//./c/", here + "/a/~/b/c", work.path + "/a/~/b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("root text \"" + c.typed.toStdString() + "\"");
    type("Kestrum Path", c.typed);
    EXPECT_EQ(app->sidebar().root_text()->get(), c.typed);
    // Cleared after typing, so that the list compared below holds this case's opening alone.
    statuses.clear();
    click("Initialize / Reload Kestrum");
    EXPECT_EQ(statuses, (QStringList{QString::fromStdString("Kestrum initialized at " + c.root),
                                     "Index refreshed"}));
    ASSERT_TRUE(app->current().paths);
    EXPECT_EQ(app->current().paths->base, c.root);
    EXPECT_TRUE(fs::is_regular_file(c.folder + "/kestrum.sqlite"));
    const auto messages = log_messages(c.folder + "/logs/kestrum.log");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Kestrum initialized at " + c.root);
  }
  // Blanks are kept: no folder without them was made.
  EXPECT_FALSE(fs::exists(work.path + "/spaced"));
}

TEST_F(OpenTest, UnknownUserInRootTextReplacesNothing) {
  open_window();
  const CurrentArchive before = app->current();
  type("Kestrum Path", "~nosuchuser/isos");
  dialogs->expect_error("No home directory for ~nosuchuser");
  click("Initialize / Reload Kestrum");

  EXPECT_EQ(dialogs->calls().back().title, "Quillfen");
  // The pointers are compared, not the contents: the very same objects must still be in place. The
  // text fails to expand before there is a new layout, unlike the failures in the next test, which
  // come after the layout was replaced.
  EXPECT_EQ(app->current().paths, before.paths);
  EXPECT_EQ(app->current().archive, before.archive);
  EXPECT_EQ(status(), "Index refreshed");
  EXPECT_TRUE(statuses.isEmpty());
  // The entry names the open archive again.
  EXPECT_EQ(app->sidebar().root_text()->get().toStdString(), default_root());
  EXPECT_EQ(entry("Kestrum Path")->text().toStdString(), default_root());
}

// Each sub-step of the opening that can fail, with what it leaves replaced.
TEST_F(OpenTest, FailedOpeningKeepsWhatItReplacedSoFar) {
  // The flags record how far the opening got. Its order is layout, directories, index and engine,
  // log entry, table refresh, and a failure leaves the steps before it in effect.
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> prepare;
    // Empty when the wording is left open: every string contains the empty one, so then only the
    // check for the root's path says anything about the message.
    QString message_part;
    bool replaces_index_and_engine;
    int rows_after;
    // The log message reaches the status line before it is written to the file, so when the log
    // file is a directory the status already shows the new root although the write failed.
    bool status_is_log_message;
  };
  const std::vector<Case> cases = {
      {"directories: a file where the root must be",
       [](const std::string& root) { write_file(root, "in the way"); }, "", false, 1, false},
      {"index: a database file that is none",
       [](const std::string& root) {
         fs::create_directories(root);
         // The file needs content that is no database header, as SQLite takes an empty file for a
         // new, empty database.
         write_file(root + "/kestrum.sqlite", std::string(4096, 'x'));
       },
       "not a database", false, 1, false},
      {"log entry: the log file is a directory",
       [](const std::string& root) { fs::create_directories(root + "/logs/kestrum.log"); },
       "kestrum.log", true, 1, true},
      {"index: an item table of another program",
       [](const std::string& root) {
         fs::create_directories(root);
         // The table has the right name but lacks columns, so the file opens as a database and is
         // refused only when its columns are looked at.
         run_sql(root + "/kestrum.sqlite",
                 "CREATE TABLE kestrum_items (id INTEGER PRIMARY KEY, name TEXT)");
       },
       "(kestrum_items has no column source_url); kestrum recover can rebuild it", false, 1, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script for each case, set before the window opens, so that exactly one error is
    // counted below.
    dialogs = std::make_shared<ScriptedDialogs>();
    open_window();
    // The default root outlives each round's window. The first case stores the item and the later
    // ones find it already listed; adding it every time would break the count of one row.
    if (rows() == 0) {
      add_item("old.iso", "Linux", kDigestA);
      click("Refresh Index");
    }
    ASSERT_EQ(rows(), 1);
    const CurrentArchive before = app->current();
    TempDir area;
    const std::string root = area / "root";
    // The root itself does not exist yet, only the folder around it, which lets the first case put
    // a plain file in its place.
    c.prepare(root);

    type("Kestrum Path", QString::fromStdString(root));
    dialogs->expect_error();
    click("Initialize / Reload Kestrum");

    ASSERT_EQ(dialogs->calls_of(ScriptedDialogs::Kind::error).size(), 1u);
    const auto shown = dialogs->calls_of(ScriptedDialogs::Kind::error)[0];
    EXPECT_EQ(shown.title, "Quillfen");
    EXPECT_TRUE(shown.text.contains(c.message_part)) << shown.text.toStdString();
    // SQLite's own message for a file that is no database does not name the file, so that case is
    // excused from showing the path.
    EXPECT_TRUE(shown.text.contains(QString::fromStdString(root)) ||
                c.message_part == "not a database")
        << shown.text.toStdString();

    const CurrentArchive after = app->current();
    ASSERT_TRUE(after.paths);
    // The layout is the new one in every case, even where the archive is still the old one; after
    // such a failure the two do not belong together.
    EXPECT_EQ(after.paths->base, root);
    if (c.replaces_index_and_engine) {
      ASSERT_TRUE(after.archive);
      EXPECT_EQ(after.archive->paths()->db, root + "/kestrum.sqlite");
      EXPECT_EQ(after.archive->paths(), after.paths);
    } else {
      EXPECT_EQ(after.archive, before.archive);
    }
    // Still the old archive's row, also when the index was replaced: the failed log entry ends the
    // opening before the table is refilled from the new, empty index.
    EXPECT_EQ(rows(), c.rows_after);
    EXPECT_EQ(status(), c.status_is_log_message
                            ? QString::fromStdString("Kestrum initialized at " + root)
                            : QString("Index refreshed"));
    // The entry names the archive whose index the table and the jobs use.
    EXPECT_EQ(app->sidebar().root_text()->get().toStdString(),
              c.replaces_index_and_engine ? root : default_root());
    // The window goes before the folder it may have open, as `area` is removed at the end of this
    // round.
    app.reset();
  }
}

TEST_F(OpenTest, TableRowsShowTheListedItems) {
  open_window();
  const std::int64_t first = add_item("alpine.iso", std::nullopt, kDigestB);
  const std::int64_t second = add_item("debian-12.iso", "Linux", kDigestA);
  click("Refresh Index");
  EXPECT_EQ(status(), "Index refreshed");

  // Same update time: the higher id comes first.
  ASSERT_EQ(rows(), 2);
  // The time is read back from the index because the test cannot know it beforehand.
  const auto updated = [&](std::int64_t id) {
    return QString::fromStdString(index()->get_item(id)->updated_at);
  };
  const QStringList expected_second = {
      QString::number(second),
      "debian-12.iso",
      "direct",
      "Linux",
      "5.00 MB",
      QString::fromStdString(kDigestA.substr(0, 24)),
      QString::fromStdString(default_root() + "/isos/debian-12.iso"),
      updated(second)};
  const QStringList expected_first = {QString::number(first),
                                      "alpine.iso",
                                      "direct",
                                      "",
                                      "5.00 MB",
                                      "0123456789abcdef01234567",
                                      QString::fromStdString(default_root() + "/isos/alpine.iso"),
                                      updated(first)};
  // These are columns 0 to 7; the ninth, at index 8, sums up the item's state and is checked on
  // its own below. The digest column shows the first 24 characters only.
  for (int column = 0; column < 8; ++column) {
    EXPECT_EQ(cell(0, column), expected_second[column]) << "column " << column;
    EXPECT_EQ(cell(1, column), expected_first[column]) << "column " << column;
  }
  EXPECT_EQ(app->item_table()->rows()->columnCount(), 9);
  EXPECT_EQ(cell(0, 8), QString::fromUtf8("never \u00b7 unproven \u00b7 no media"));

  // A refresh rebuilds the table whole.
  click("Refresh Index");
  EXPECT_EQ(rows(), 2);
}

TEST_F(OpenTest, FailedRefreshIsShownAndLeavesTheTableEmpty) {
  open_window();
  add_item("a.iso", "Linux", kDigestA);
  click("Refresh Index");
  ASSERT_EQ(rows(), 1);
  // The table is dropped behind the open window's back, so the next refresh fails in its query.
  // Unlike a refresh without an index, which leaves the rows alone, this one ends with an empty
  // table.
  run_sql(index_path(), "DROP TABLE kestrum_items");
  statuses.clear();
  dialogs->expect_error("no such table: kestrum_items");
  click("Refresh Index");
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(statuses.isEmpty());
}

TEST_F(OpenTest, BrowseSetsTheRootTextWithoutOpening) {
  open_window();
  const CurrentArchive before = app->current();
  dialogs->queue_directory(QString("/somewhere/new root"));
  click("Browse");
  EXPECT_EQ(app->sidebar().root_text()->get(), "/somewhere/new root");
  EXPECT_EQ(entry("Kestrum Path")->text(), "/somewhere/new root");
  EXPECT_EQ(app->current().paths, before.paths);

  // No value stands for a cancelled chooser, which must leave the earlier choice in the entry.
  dialogs->queue_directory(std::nullopt);
  click("Browse");
  EXPECT_EQ(app->sidebar().root_text()->get(), "/somewhere/new root");
  for (const auto& call : dialogs->calls())
    EXPECT_EQ(call.title, "Choose kestrum root");
}

TEST_F(OpenTest, WorkerLogWaitsForTheStatusAndWritesToTheCurrentLog) {
  open_window();
  std::atomic<bool> applied{false};
  // Connected without a receiver object, the lambda runs in whichever thread changes the text,
  // while the worker reads the flag; hence the atomics.
  QObject::connect(app->job_area().status(), &BoundText::changed, [&](const QString& text) {
    if (text == "from the worker")
      applied = true;
  });
  std::atomic<bool> returned{false};
  std::atomic<bool> applied_at_return{false};
  std::thread worker([&] {
    app->log("from the worker");
    // Sampled directly after log() returns and before `returned` is set, so the test thread cannot
    // see `returned` without this result being there.
    applied_at_return = applied.load();
    returned = true;
  });
  // This thread has to keep handling events until the worker is done: log() waits for the status
  // to change, so joining at once could block both threads for good.
  const bool done = wait_until([&] { return returned.load(); });
  // Joined before the assertion, which would leave the test on failure; destroying a thread that
  // is still joinable ends the whole process.
  worker.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(applied_at_return.load());
  EXPECT_EQ(status(), "from the worker");
  EXPECT_EQ(log_messages(default_root() + "/logs/kestrum.log").back(), "from the worker");
}

}  // namespace
}  // namespace window_test
