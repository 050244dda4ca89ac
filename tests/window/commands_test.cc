// The control-panel commands, the selection with its detail pane, dropping a
// file onto the window, and the program entry without a display.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QUrl>
#include <functional>

#include "archive/errors.h"
#include "index/media_table.h"
#include "tests/support/built_paths.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

// `run_command` does nothing when `button()` finds no button, so callers should also check an
// effect, such as a queued dialog step having been used up.
class CommandsTest : public WindowTest {
 protected:
  // Runs the command behind the button `text` as its button would, also
  // while the button is disabled.
  void run_command(const QString& text) {
    // A disabled button ignores clicks; its signal still runs the command.
    if (QPushButton* found = button(text))
      emit found->clicked();
  }
};

// Covers both text that is not a whole number and numbers below 100.
const QString kSplitRefused = "Split size must be an integer >= 100 MB";
// Used only for well-formed numbers above the limit, however many digits they have.
const QString kSplitTooLarge = "Split size must be an integer <= 4095 MB";

// With a job held running, the refusals come in the order the inputs are read:
// the own field, the split size, the selection, the folder chooser, and only
// then the running job.
TEST_F(CommandsTest, RefusalsComeInTheOrderInputsAreRead) {
  open_window();
  // The item has to be in the index before the refresh, so that the table has a row for the later
  // cases to select.
  const std::int64_t id = add_item("held.iso", "Linux", kDigestA);
  click("Refresh Index");
  hold_job();

  // One press of a button: the texts typed first, whether a row is selected, and the dialogs that
  // must follow.
  struct Case {
    std::string name;
    QString file, url, split;
    bool select;
    QString button;
    // The outer optional tells whether a chooser opens at all, the inner one what it returns.
    // Unset means no chooser, set but empty means the user cancels it, and a text is the folder
    // picked.
    std::optional<std::optional<QString>> folder;  // a chooser step and its answer
    std::optional<QString> warning;                // the one warning, if any
  };
  const QString running = "A job is already running";
  const QString no_selection = "Select an item first";
  // The order matters: the loop selects a row but never clears the selection, so cases without a
  // selection must stand before those with one.
  const std::vector<Case> cases = {
      {"ingest: blank field before a bad split size", "   ", "", "abc", false, "Ingest Local ISO",
       std::nullopt, "Pick a local ISO first"},
      {"ingest: bad split size before the running job", "x.iso", "", "abc", false,
       "Ingest Local ISO", std::nullopt, kSplitRefused},
      {"ingest: running job last", "x.iso", "", "2000", false, "Ingest Local ISO", std::nullopt,
       running},
      {"download: empty URL before a bad split size", "", "  ", "99", false, "Download + Ingest",
       std::nullopt, "Enter an ISO URL first"},
      {"download: bad split size before the running job", "", "http://h/x.iso", "99", false,
       "Download + Ingest", std::nullopt, kSplitRefused},
      {"download: running job last", "", "http://h/x.iso", "100", false, "Download + Ingest",
       std::nullopt, running},
      {"verify: no selection", "", "", "2000", false, "Verify Checksum", std::nullopt,
       no_selection},
      {"rebuild: no selection, no chooser", "", "", "2000", false, "Rebuild To Folder",
       std::nullopt, no_selection},
      {"verify: running job after the selection", "", "", "2000", true, "Verify Checksum",
       std::nullopt, running},
      {"rebuild: chooser cancelled", "", "", "2000", true, "Rebuild To Folder",
       std::optional<QString>(std::nullopt), std::nullopt},
      {"rebuild: chooser, then the running job", "", "", "2000", true, "Rebuild To Folder",
       std::optional<QString>(QString("/tmp/out")), running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three entries are typed anew for each case, so nothing is left over from the case
    // before.
    type("Local ISO", c.file);
    type("Download URL", c.url);
    type("Split Size MB", c.split);
    if (c.select && selected_id().isEmpty())
      select_item(id);
    // Stops the test if a case was put in the wrong place and would run with the wrong selection.
    ASSERT_EQ(selected_id().isEmpty(), !c.select);

    // The dialog log grows over the whole test, so each case counts from its own start.
    const std::size_t calls_before = dialogs->calls().size();
    // Only the outer optional is unwrapped; the inner one goes on as it is, so an empty one plays
    // a cancelled chooser.
    if (c.folder)
      dialogs->queue_directory(*c.folder);
    if (c.warning)
      dialogs->expect_warning(*c.warning);
    // While the job runs the buttons are disabled; the commands themselves
    // still refuse in this order.
    EXPECT_FALSE(button(c.button)->isEnabled());
    run_command(c.button);
    EXPECT_EQ(dialogs->pending(), 0u);
    // The chooser case that ends at the running job adds 1 + 1 = 2 calls; a cancelled chooser adds
    // 1 and no warning.
    EXPECT_EQ(dialogs->calls().size(), calls_before + (c.folder ? 1 : 0) + (c.warning ? 1 : 0));
    for (std::size_t i = calls_before; i < dialogs->calls().size(); ++i) {
      const auto& call = dialogs->calls()[i];
      EXPECT_EQ(call.title, call.kind == ScriptedDialogs::Kind::directory
                                ? QString("Choose output folder")
                                : QString("Quillfen"));
    }
    // A refusal is told in a dialog and must not overwrite the status of the job still being held.
    EXPECT_EQ(status(), "Holding...");
  }

  // The refresh after the job keeps the selected row selected, silently.
  held_jobs.front()->release();
  ASSERT_TRUE(wait_for_status("Job complete"));
  // Leaves time for a second completion or a late dialog to turn up before the count is checked.
  QTest::qWait(400);
  EXPECT_EQ(statuses.count("Job complete"), 1);
  EXPECT_EQ(selected_id(), QString::number(id));
}

TEST_F(CommandsTest, SplitSizeIsReadAsAWholeNumberFrom100To4095) {
  open_window();
  // The held job makes acceptance visible without ingesting anything: a valid size gets as far as
  // the refusal for the running job.
  hold_job();
  // Must not be blank, because the file entry is read before the split size and would be refused
  // first.
  type("Local ISO", "x.iso");
  struct Case {
    QString text;
    std::optional<std::int64_t> value;
    // Most refused texts share this message, so only the cases that are too large name another.
    QString refusal = kSplitRefused;
  };
  // A leading sign, surrounding whitespace, leading zeros and single underscores between digits
  // are accepted: `2_000` is 2000, but `_100`, `100_` and `1__000` are refused. The 20-digit
  // number doesn't fit in 64 bits and is still reported as too large, and its negative as below
  // the minimum. With an `x` at the end it is no number at all and gets the general message.
  const std::vector<Case> cases = {
      {"99", std::nullopt},
      {"-500", std::nullopt},
      {"100", 100},
      {"+150", 150},
      {"2_000", 2000},
      {"  2000\t", 2000},
      {"0100", 100},
      {"1e3", std::nullopt},
      {"12.5", std::nullopt},
      {"2 000", std::nullopt},
      {"_100", std::nullopt},
      {"100_", std::nullopt},
      {"1__000", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {QString::fromUtf8("\u0661\u0665\u0660"), 150},  // Arabic-Indic digits
      {"4095", 4095},                                  // the largest whose parts fit FAT32
      {"4096", std::nullopt, kSplitTooLarge},
      {"5000", std::nullopt, kSplitTooLarge},
      {"8796093022208", std::nullopt, kSplitTooLarge},
      {"99999999999999999999", std::nullopt, kSplitTooLarge},
      {"-99999999999999999999", std::nullopt},
      {"99999999999999999999x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("split size \"" + c.text.toStdString() + "\"");
    type("Split Size MB", c.text);
    if (c.value) {
      // The value is read directly as well, since the dialog for the running job would look the
      // same for a number that was read wrongly.
      EXPECT_EQ(app->sidebar().split_mb(), *c.value);
      // Accepted: the command gets as far as the running job.
      dialogs->expect_warning("A job is already running");
    } else {
      // Caught by hand and not with EXPECT_THROW, so that the message can be compared too.
      try {
        app->sidebar().split_mb();
        ADD_FAILURE() << "accepted";
      } catch (const kestrum::KestrumError& error) {
        EXPECT_STREQ(error.what(), c.refusal.toUtf8().constData());
      }
      dialogs->expect_warning(c.refusal);
    }
    // The same text now goes through the command, which must turn the exception into a warning
    // with the same words.
    run_command("Ingest Local ISO");
    EXPECT_EQ(dialogs->pending(), 0u);
    EXPECT_EQ(status(), "Holding...");
  }
}

TEST_F(CommandsTest, PickPutsTheChosenFileIntoTheEntry) {
  open_window();
  dialogs->queue_file(QString("/isos/one.iso"));
  click("Pick");
  EXPECT_EQ(app->sidebar().file_text()->get(), "/isos/one.iso");
  EXPECT_EQ(entry("Local ISO")->text(), "/isos/one.iso");
  // An empty answer plays a cancelled chooser, which must leave the path picked before in place.
  dialogs->queue_file(std::nullopt);
  click("Pick");
  EXPECT_EQ(app->sidebar().file_text()->get(), "/isos/one.iso");
  for (const auto& call : dialogs->calls()) {
    EXPECT_EQ(call.title, "Choose ISO file");
    EXPECT_EQ(call.text, "ISO files (*.iso)");
  }
  EXPECT_FALSE(app->jobs().running());
}

TEST_F(CommandsTest, ChoosersStartWhereTheUserMostLikelyWantsToBe) {
  open_window();
  const QString home_text = QString::fromStdString(home.path);
  const QString root = QString::fromStdString(default_root());
  // Reads the newest call each time it is used, so call it before another dialog can open.
  auto last_start = [&] { return dialogs->calls().back().start; };

  // The root chooser: the root named in the entry, else its nearest existing
  // parent, else home.
  struct RootCase {
    QString typed;
    QString start;
  };
  // `~` is expanded, so `~/Quillfen` is the default root. From `not/yet/there` the search climbs
  // three missing levels back to the root. The home of an unknown user can't be resolved, which
  // leaves the user's own home.
  const std::vector<RootCase> roots = {
      {root, root},
      {"~/Quillfen", root},
      {root + "/not/yet/there", root},
      {"~nosuchuser/archive", home_text},
  };
  for (const RootCase& c : roots) {
    SCOPED_TRACE(c.typed.toStdString());
    type("Kestrum Path", c.typed);
    // Every chooser is cancelled, so the typed root is never replaced by a picked one.
    dialogs->queue_directory(std::nullopt);
    click("Browse");
    EXPECT_EQ(dialogs->calls().back().title, "Choose kestrum root");
    EXPECT_EQ(last_start(), c.start);
  }

  // The file chooser: home, then the folder of the ISO chosen last.
  fs::create_directories(home / "images");
  // Only the folder exists, not the ISO; that is enough, as the next chooser needs just the folder
  // part of the path.
  dialogs->queue_file(QString::fromStdString(home / "images/one.iso"));
  click("Pick");
  EXPECT_EQ(last_start(), home_text);
  dialogs->queue_file(std::nullopt);
  click("Pick");
  EXPECT_EQ(last_start(), QString::fromStdString(home / "images"));

  // The output folder chooser: home, then the output folder chosen last.
  add_item("one.iso", "Linux", kDigestA);
  click("Refresh Index");
  select_item(app->item_table()->rows()->item_id(0));
  const QString out = QString::fromStdString(home / "out");
  // Both dialog steps are queued before the press, so the script has an answer ready whenever the
  // dialogs come.
  dialogs->queue_directory(out);
  dialogs->expect_error();  // the item was recorded without its stored file
  click("Rebuild To Folder");
  // Taken right after the press, while the chooser is still the newest call. The job's error adds
  // a call later, and the index keeps pointing at the chooser.
  const std::size_t chooser = dialogs->calls().size() - 1;
  EXPECT_EQ(dialogs->calls()[chooser].title, "Choose output folder");
  EXPECT_EQ(dialogs->calls()[chooser].start, home_text);
  ASSERT_TRUE(wait_for_status("Job failed"));
  // The status can change before the error dialog has been shown, so the dialog is waited for
  // separately.
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  dialogs->queue_directory(std::nullopt);
  click("Rebuild To Folder");
  // The folder is remembered from the choice itself, although the job that used it failed.
  EXPECT_EQ(last_start(), out);
}

TEST_F(CommandsTest, DetailPaneShowsTheSelectedItem) {
  open_window();
  const std::string root = default_root();
  const std::int64_t whole = add_item("whole.iso", "Linux", kDigestA);
  // The size is the sum of the two parts below: 2000 * 1048576 = 2097152000 bytes, plus 1048576.
  // Divided by 1073741824 that gives the 1.95 GB shown in the pane.
  kestrum::ItemPayload split("big.iso", root + "/shards/big", "split", 2097152000 + 1048576);
  split.source_url = "https://example.org/big.iso";
  split.original_path = "";
  split.category = "Windows";
  split.sha256 = kDigestB;
  split.split_size_mb = 2000;
  split.part_count = 2;
  const std::int64_t parted = index()->add_item_with_parts(
      split, {{"big.part001", root + "/shards/big/big.part001", 2097152000},
              {"big.part002", root + "/shards/big/big.part002", 1048576}});
  click("Refresh Index");
  // Fetches the stored item for its timestamps, which the test can't know beforehand. The result
  // is dereferenced unchecked, so the id must exist.
  const auto item = [&](std::int64_t id) { return *index()->get_item(id); };

  // Text of no item, to prove that a selection replaces the whole content and does not add to it.
  app->detail_pane()->setPlainText("typed by the user");
  select_item(whole);
  // Compared as a whole, so the order of the lines counts as well. Missing values have their own
  // words: `-` for the source and split size, `never` for dates and `(none)` for the label.
  EXPECT_EQ(
      app->detail_pane()->toPlainText().toStdString(),
      "Name: whole.iso\nMode: direct\nCategory: Linux\nStatus: stored\nSize: 5.00 MB\n"
      "SHA256: " +
          kDigestA +
          "\nSource URL: -\nOriginal Path: /media/whole.iso\n"
          "Stored Path: " +
          root +
          "/isos/whole.iso\nSplit Size MB: -\nPart Count: 0\n"
          "Created: " +
          item(whole).created_at + "\nUpdated: " + item(whole).updated_at +
          "\nLast Verified: never\nVolume Label: (none)\nPublished Checksum: not checked"
          "\nLast Written: never\nOn Media: none\nLast Started: never\nSystem: not identified yet");

  select_item(parted);
  // The list of parts stands between `Updated` and `Last Verified`, set off by a blank line before
  // it. An empty original path is shown as `-`, as a missing URL is above.
  EXPECT_EQ(app->detail_pane()->toPlainText().toStdString(),
            "Name: big.iso\nMode: split\nCategory: Windows\nStatus: stored\nSize: 1.95 GB\n"
            "SHA256: " +
                kDigestB +
                "\nSource URL: https://example.org/big.iso\n"
                "Original Path: -\nStored Path: " +
                root +
                "/shards/big\nSplit Size MB: 2000\n"
                "Part Count: 2\nCreated: " +
                item(parted).created_at + "\nUpdated: " + item(parted).updated_at +
                "\n\nParts:\n"
                "  - big.part001 | 1.95 GB | " +
                root +
                "/shards/big/big.part001\n"
                "  - big.part002 | 1.00 MB | " +
                root +
                "/shards/big/big.part002\nLast Verified: never\nVolume Label: (none)"
                "\nPublished Checksum: not checked\nLast Written: never\nOn Media: none\nLast "
                "Started: never\nSystem: not "
                "identified yet");

  // A copy recorded on a stick that is not plugged in shows from the index.
  const std::shared_ptr<const kestrum::KestrumDB> own_index = index();
  // The reference is only good while `own_index` holds the index, so keep both in the same scope.
  const kestrum::KestrumDB& db = *own_index;
  const std::int64_t stick =
      kestrum::add_medium(db, {0, "Blue", "u-1", "BLUE", "ext4", 8, 4, "", "", "t0", "t0"});
  // Ties the item to the medium through the id that `add_medium` returned, so the medium has to be
  // recorded first.
  kestrum::record_placement(
      db, {stick, parted, "isos/big.iso", "t1", "2026-03-04T05:06:07Z", "OK", ""});
  // The detour over the other item is needed: selecting the row that is already selected is no
  // change, and the pane would keep its old text.
  select_item(whole);
  select_item(parted);
  // `Last Written` stays at `never`: the recorded copy shows up only under `On Media`, with the
  // medium's name and the later of its two times.
  EXPECT_TRUE(app->detail_pane()->toPlainText().endsWith(
      "\nLast Written: never\nOn Media: Blue (2026-03-04T05:06:07Z)\nLast Started: never\nSystem: "
      "not identified yet"));
  EXPECT_TRUE(dialogs->calls().empty());
}

TEST_F(CommandsTest, DetailPaneKeepsItsTextWhenTheItemCannotBeShown) {
  open_window();
  // Each item has its part: the first supplies the text that must survive, the second is deleted
  // behind the table's back, and the third is selected once the index is unreadable.
  const std::int64_t first = add_item("first.iso", "Linux", kDigestA);
  const std::int64_t gone = add_item("gone.iso", "Linux", kDigestA);
  const std::int64_t third = add_item("third.iso", "Linux", kDigestA);
  click("Refresh Index");
  select_item(first);
  const QString shown = app->detail_pane()->toPlainText();
  ASSERT_TRUE(shown.startsWith("Name: first.iso\n"));

  // Refilling the table keeps the selection and the text, without a word.
  click("Refresh Index");
  EXPECT_EQ(selected_id(), QString::number(first));
  EXPECT_EQ(app->detail_pane()->toPlainText(), shown);
  EXPECT_EQ(status(), "Index refreshed");

  // An item that has left the index: silently nothing.
  run_sql(index_path(), "DELETE FROM kestrum_items WHERE id = " + std::to_string(gone));
  // Counted here so that the silent step can be told from the next one, which must add exactly one
  // dialog.
  const std::size_t calls_before = dialogs->calls().size();
  // The row is still in the table, since nothing has refreshed it after the deletion, so it can be
  // selected though its item is gone.
  select_item(gone);
  EXPECT_EQ(app->detail_pane()->toPlainText(), shown);
  EXPECT_EQ(dialogs->calls().size(), calls_before);

  // An index that cannot be read: shown, text kept.
  write_file(index_path(), std::string(4096, 'x'));
  dialogs->expect_error();
  select_item(third);
  EXPECT_EQ(dialogs->pending(), 0u);
  ASSERT_EQ(dialogs->calls().size(), calls_before + 1);
  EXPECT_EQ(dialogs->calls().back().title, "Quillfen");
  // SQLite's own words for a file without its header must reach the user.
  EXPECT_TRUE(dialogs->calls().back().text.contains("not a database"))
      << dialogs->calls().back().text.toStdString();
  EXPECT_EQ(app->detail_pane()->toPlainText(), shown);

  // Clearing the selection is a change too: it warns and keeps the text.
  dialogs->expect_warning("Select an item first");
  // Works on the table directly, as the user would, in contrast to a refill that loses the
  // selected row, which must stay silent.
  app->item_table()->clearSelection();
  EXPECT_EQ(dialogs->pending(), 0u);
  EXPECT_EQ(app->detail_pane()->toPlainText(), shown);
}

TEST_F(CommandsTest, RefillingTheTableKeepsTheSelectedItemAndAsksNothing) {
  open_window();
  const std::int64_t first = add_item("first.iso", "Linux", kDigestA);
  const std::int64_t second = add_item("second.iso", "Linux", kDigestB);
  click("Refresh Index");
  select_item(second);
  ASSERT_TRUE(app->detail_pane()->toPlainText().startsWith("Name: second.iso\n"));
  // Taken after the user's own selection; everything up to the last refresh must add nothing to
  // it.
  const std::size_t calls_before = dialogs->calls().size();

  // "Refresh Index", with the item changed meanwhile: still selected, its
  // text current.
  run_sql(index_path(),
          "UPDATE kestrum_items SET category = 'Rescue' WHERE id = " + std::to_string(second));
  // The category was changed past the window, so only a pane filled again from the index can show
  // it.
  click("Refresh Index");
  EXPECT_EQ(selected_id(), QString::number(second));
  EXPECT_TRUE(app->detail_pane()->toPlainText().contains("\nCategory: Rescue\n"))
      << app->detail_pane()->toPlainText().toStdString();

  // A job that ends and refreshes the table.
  hold_job().release();
  ASSERT_TRUE(wait_for_status("Job complete"));
  EXPECT_EQ(selected_id(), QString::number(second));
  EXPECT_TRUE(app->detail_pane()->toPlainText().startsWith("Name: second.iso\n"));

  // Gone from the index: nothing selected, the detail area empty.
  run_sql(index_path(), "DELETE FROM kestrum_items WHERE id = " + std::to_string(second));
  // The selected row disappears with this refill. The pane has to be emptied, or it would go on
  // describing an item that no longer exists.
  click("Refresh Index");
  EXPECT_EQ(selected_id(), QString());
  EXPECT_EQ(app->detail_pane()->toPlainText(), QString());
  EXPECT_EQ(dialogs->calls().size(), calls_before) << "a refill showed a dialog";

  // The user's own choice of a row still fills the pane.
  select_item(first);
  EXPECT_TRUE(app->detail_pane()->toPlainText().startsWith("Name: first.iso\n"));
}

TEST_F(CommandsTest, EveryCellOffersItsWholeTextAsTooltip) {
  open_window();
  // 124 characters in all, so that a shortened cell or tooltip would be noticed.
  const std::string long_name = std::string(120, 'n') + ".iso";
  add_item(long_name, "Linux", kDigestA);
  click("Refresh Index");
  ASSERT_EQ(rows(), 1);
  for (int column = 0; column < app->item_table()->rows()->columnCount(); ++column) {
    SCOPED_TRACE(column);
    // Without this check two empty texts would count as equal in the next line.
    EXPECT_FALSE(cell(0, column).isEmpty());
    EXPECT_EQ(cell(0, column, Qt::ToolTipRole), cell(0, column));
  }
  EXPECT_EQ(cell(0, 1, Qt::ToolTipRole).toStdString(), long_name);
}

TEST_F(CommandsTest, RebuildIntoAFolderThatCannotBeMadeSaysWhy) {
  open_window();
  const std::string iso = home.path + "/small.iso";
  write_file(iso, sample_bytes(4096, 3));
  // Ingested for real, unlike the items recorded by `add_item`, so that the rebuild has a stored
  // file and fails on the folder alone.
  const std::int64_t id = app->current().archive->ingest_file(iso, std::nullopt, 2000, {});
  // The archive was called directly and not through a job of the window, so the table doesn't know
  // the item yet.
  click("Refresh Index");
  select_item(id);
  struct Case {
    std::string name;
    std::string folder;
    QString reason;
  };
  // A plain file in the place of a parent folder makes creating anything below it fail.
  write_file(home.path + "/plain-file", "x");
  // Each expected text ends after the colon, because the system's reason that follows differs
  // between the two cases.
  const std::vector<Case> cases = {
      {"under /proc", "/proc/quillfen-test/out", "Cannot create folder /proc/quillfen-test/out: "},
      {"under a file", home.path + "/plain-file/out",
       QString::fromStdString("Cannot create folder " + home.path + "/plain-file/out: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs->queue_directory(QString::fromStdString(c.folder));
    dialogs->expect_error();
    click("Rebuild To Folder");
    ASSERT_TRUE(wait_for_status("Job failed"));
    ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
    const QString message = dialogs->calls().back().text;
    EXPECT_TRUE(message.startsWith(c.reason)) << message.toStdString();
    // Guards against blaming the disk: a folder that can't be created must not be reported as a
    // lack of space.
    EXPECT_FALSE(message.contains("free space")) << message.toStdString();
    // Resets the status, or the wait in the next round would be satisfied at once by the `Job
    // failed` of this one.
    app->job_area().status()->set("Ready");
  }
}

// Writes an `xdg-open` into `bin` that records its arguments, one per line.
void write_recording_xdg_open(const std::string& bin, const std::string& record) {
  fs::create_directories(bin);
  // The script writes to a `.tmp` file and then renames it, so a test that waits for `record`
  // never reads it half written. `mv` is called by its full path because PATH will hold only
  // `bin`. The path stands in single quotes, so `record` must not contain one itself.
  write_file(bin + "/xdg-open",
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                 record +
                 ".tmp'\n"
                 "/bin/mv '" +
                 record + ".tmp' '" + record + "'\n");
  // The script needs the execute permission to be started by name.
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
}

TEST_F(CommandsTest, OpenFolderStartsXdgOpenWithTheRootAsOneArgument) {
  open_window();
  TempDir place;
  // Spaces, a semicolon, an apostrophe, `$HOME` and a blank at the end: a shell or a split at
  // spaces on the way to the program would change at least one of them.
  const std::string root = place / "my archive; it's $HOME ";
  type("Kestrum Path", QString::fromStdString(root));
  click("Initialize / Reload Kestrum");
  // The root is kept exactly as typed, with the blank at the end. If this fails, the comparison
  // with the recorded argument has no meaning.
  ASSERT_EQ(app->current().paths->base, root);

  const std::string record = place / "args.txt";
  write_recording_xdg_open(place / "bin", record);
  // Replaces PATH completely, so that a real `xdg-open` on the machine can't be found instead.
  ScopedEnv path("PATH", place / "bin");
  click("Open Kestrum Folder");
  // The press doesn't wait for the started program, so its record is polled for.
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 20000));
  // The script writes one line per argument, so a single line with the whole root proves that it
  // arrived in one piece.
  EXPECT_EQ(read_file(record), root + "\n");
  EXPECT_TRUE(dialogs->calls().empty());

  // A program that cannot be started is reported.
  write_file(place / "bin/xdg-open", "#!/nonexistent/interpreter\n");
  fs::permissions(place / "bin/xdg-open", fs::perms::owner_all);
  dialogs->expect_error();
  click("Open Kestrum Folder");
  EXPECT_EQ(dialogs->pending(), 0u);
  // The log covers the whole test, so this also shows that the successful opening brought up no
  // dialog.
  ASSERT_EQ(dialogs->calls().size(), 1u);
  EXPECT_EQ(dialogs->calls()[0].title, "Quillfen");
  EXPECT_FALSE(dialogs->calls()[0].text.isEmpty());
}

TEST_F(CommandsTest, OpenFolderWithoutXdgOpenShowsTheRoot) {
  open_window();
  TempDir place;
  fs::create_directories(place / "empty-bin");
  // The only folder on PATH is empty, so no `xdg-open` can be found and the root is shown in a
  // dialog instead.
  ScopedEnv path("PATH", place / "empty-bin");

  dialogs->expect_information(QString::fromStdString(default_root()));
  click("Open Kestrum Folder");

  // After an opening that failed once it had replaced the layout, the new
  // root is the one shown, though it does not exist.
  write_file(place / "blocked", "a file");
  const std::string unborn = place / "blocked/root";
  type("Kestrum Path", QString::fromStdString(unborn));
  // This error belongs to the reload; the information queued after it belongs to the next press.
  dialogs->expect_error();
  click("Initialize / Reload Kestrum");
  dialogs->expect_information(QString::fromStdString(unborn));
  click("Open Kestrum Folder");
  EXPECT_EQ(dialogs->pending(), 0u);
  for (const auto& call : dialogs->calls())
    EXPECT_EQ(call.title, "Quillfen");
}

TEST_F(CommandsTest, DroppingAFilePutsItsPathIntoTheLocalIsoEntry) {
  open_window();
  const std::string iso = home / "dropped image.iso";
  write_file(iso, "iso");

  // A web address alone offers no local file, so the window must turn the drag away.
  QMimeData web;
  web.setUrls({QUrl("https://example.org/a.iso")});
  QDragEnterEvent web_enter(QPoint(20, 20), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
  // Cleared first, so that the result can come only from the window's own handling.
  web_enter.setAccepted(false);
  QCoreApplication::sendEvent(app.get(), &web_enter);
  EXPECT_FALSE(web_enter.isAccepted());

  QMimeData files;
  // The web address stands first on purpose: it must be passed over for the local file behind it.
  files.setUrls(
      {QUrl("https://example.org/a.iso"), QUrl::fromLocalFile(QString::fromStdString(iso))});
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  enter.setAccepted(false);
  QCoreApplication::sendEvent(app.get(), &enter);
  EXPECT_TRUE(enter.isAccepted());

  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  // `sendEvent` returns only after the event has been handled, so the entry can be checked without
  // waiting.
  QCoreApplication::sendEvent(app.get(), &drop);
  EXPECT_EQ(app->sidebar().file_text()->get().toStdString(), iso);
  EXPECT_EQ(entry("Local ISO")->text().toStdString(), iso);
  // Nothing starts.
  EXPECT_FALSE(app->jobs().running());
  // Still the status from the opening of the window; the drop must leave it alone.
  EXPECT_EQ(status(), "Index refreshed");
}

TEST(ProgramTest, WithoutADisplayItExitsWithOneLine) {
  TempDir home;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // With all three gone, Qt can't fall back on a display or an offscreen platform inherited from
  // the test run.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    environment.remove(name);
  }
  environment.insert("HOME", QString::fromStdString(home.path));
  QProcess program;
  program.setProcessEnvironment(environment);
  program.start(QUILLFEN_BINARY, {});
  // Fatal, since the exit code and the output of a program still running would tell nothing.
  ASSERT_TRUE(program.waitForFinished(30000));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 1);
  EXPECT_EQ(program.readAllStandardError().toStdString(),
            "quillfen: cannot open the window: no display (DISPLAY is not set)\n");
  EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
  // The missing display has to be noticed before the archive is set up, or a failed start would
  // leave a folder in the user's home.
  EXPECT_FALSE(fs::exists(home / "Quillfen"));
}

}  // namespace
}  // namespace window_test
