// The item table's context menu, the Delete key, removing and verifying every
// item as jobs, and several files dropped at once.
#include <QAction>
#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/iso_image.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

using quillfen_test::iso_image;

// Each test starts with an open window whose archive already holds two items, alpine and debian.
// Both are ingested straight through the archive, so a test's status texts, dialogs and jobs come
// from what the test itself sets off.
class ItemMenuTest : public WindowTest {
 protected:
  // The window has to be open first, because ingest() reaches the archive through it. The ingests
  // run without a job, so the table learns of the two items only by the explicit refresh at the
  // end.
  void SetUp() override {
    open_window();
    fs::create_directories(home / "src");
    alpine = ingest("alpine.iso", iso_image("ALPINE", 3000, 1));
    debian = ingest("debian.iso", iso_image("DEBIAN", 4000, 2));
    app->refresh_table();
  }

  // Writes the bytes below home/src and ingests that file on the calling thread, so the item is in
  // the index when this returns. The result is the item's id.
  std::int64_t ingest(const std::string& name, const std::string& bytes) {
    const std::string path = home / ("src/" + name);
    write_file(path, bytes);
    return app->current().archive->ingest_file(path);
  }

  // Entries are matched by their exact text, so the kind of ellipsis matters: "Remove Item" ends
  // in the single character U+2026, "Write to Drive..." in three full stops. With no match the
  // test is marked as failed and the caller gets a null pointer.
  QAction* action(const QString& text) {
    for (QAction* candidate : app->item_menu()->actions()) {
      if (candidate->text() == text)
        return candidate;
    }
    ADD_FAILURE() << "no menu entry " << text.toStdString();
    return nullptr;
  }
  // Triggers the entry's action directly; the menu need not be open. A missing entry has already
  // been reported by action(), so here it is just skipped.
  void choose(const QString& text) {
    if (QAction* found = action(text))
      found->trigger();
  }
  // Two signs have to hold together: the worker has ended, and the window has put its Cancel
  // button away. The first alone could be seen before the window has dealt with the job's event.
  bool wait_for_refresh() {
    return wait_until(
        [&] { return !app->jobs().running() && app->job_area().cancel_button()->isHidden(); });
  }

  std::int64_t alpine = 0;
  std::int64_t debian = 0;
};

TEST_F(ItemMenuTest, RowsOfferTheItemCommandsInAContextMenu) {
  QStringList texts;
  // Separators are written as "---", so the comparison covers their place as well as the order of
  // the entries.
  for (QAction* entry : app->item_menu()->actions())
    texts << (entry->isSeparator() ? "---" : entry->text());
  EXPECT_EQ(texts,
            (QStringList{"Verify Checksum", QString::fromUtf8("Rebuild To Folder\u2026"),
                         "Copy SHA-256", "Show in Folder", "Write to Drive...",
                         "Start in Virtual Machine", QString::fromUtf8("Remove Item\u2026"), "---",
                         "Verify All Items", "Check for Updates", "Check a Drive..."}));
  // Under this policy Qt shows no menu of its own but emits customContextMenuRequested, the signal
  // the rest of the test emits by hand.
  EXPECT_EQ(app->item_table()->contextMenuPolicy(), Qt::CustomContextMenu);

  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  const QRect row = app->item_table()->row_rect(0);
  emit app->item_table()->customContextMenuRequested(row.center());
  EXPECT_TRUE(wait_until([&] { return app->item_menu()->isVisible(); }, 5000));
  app->item_menu()->hide();
  // The selection is cleared and the point lies 2 pixels above the viewport's lower edge, which
  // the two rows do not reach.
  app->item_table()->clearSelection();
  emit app->item_table()->customContextMenuRequested(
      QPoint(5, app->item_table()->viewport()->height() - 2));
  // Something that should not happen cannot be waited for, so the event loop gets 50 ms in which a
  // menu could still open.
  QTest::qWait(50);
  EXPECT_FALSE(app->item_menu()->isVisible()) << "no menu below the rows";
}

TEST_F(ItemMenuTest, ShiftF10OpensTheMenuAtTheSelectedRow) {
  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  ItemTable* tree = app->item_table();
  tree->setFocus();

  // Without a selected row there is nothing for the menu to act on.
  QTest::keyClick(tree, Qt::Key_F10, Qt::ShiftModifier);
  QTest::qWait(50);
  EXPECT_FALSE(app->item_menu()->isVisible());

  select_item(debian);
  QTest::keyClick(tree, Qt::Key_F10, Qt::ShiftModifier);
  ASSERT_TRUE(wait_until([&] { return app->item_menu()->isVisible(); }, 5000));
  // selected_row() is dereferenced unchecked, which relies on select_item() having made a
  // selection just above.
  const QRect row = tree->row_rect(*tree->selected_row());
  // The row's rectangle is in viewport coordinates, while the menu, a window of its own, reports a
  // position on the screen. Moving the top left corner is enough, as the size stays the same.
  EXPECT_TRUE(QRect(tree->viewport()->mapToGlobal(row.topLeft()), row.size())
                  .contains(app->item_menu()->pos()))
      << "the menu opens on the selected row";
  app->item_menu()->hide();

  // F10 alone is no key of the table's.
  QTest::keyClick(tree, Qt::Key_F10);
  QTest::qWait(50);
  EXPECT_FALSE(app->item_menu()->isVisible());
}

TEST_F(ItemMenuTest, RemoveAsksFirstAndRunsAsAJob) {
  // The path is read now because the index entry that holds it is gone after the removal.
  const std::string stored = index()->get_item(alpine)->stored_path;
  const QString question = "Remove alpine.iso from the archive? Its stored files will be deleted.";
  select_item(alpine);
  // The first round answers no: the question is used up, yet no job starts and the item stays in
  // the index.
  dialogs->queue_question(false, question);
  choose(QString::fromUtf8("Remove Item\u2026"));
  EXPECT_EQ(dialogs->pending(), 0u);
  EXPECT_FALSE(app->jobs().running());
  EXPECT_TRUE(index()->get_item(alpine));

  select_item(alpine);
  dialogs->queue_question(true, question);
  // The refresh takes the selected row away and clears the detail area
  // without a dialog.
  choose(QString::fromUtf8("Remove Item\u2026"));
  ASSERT_TRUE(wait_for_refresh());

  EXPECT_EQ(dialogs->calls_of(ScriptedDialogs::Kind::question).back().title, "Quillfen");
  for (const auto& asked : dialogs->calls_of(ScriptedDialogs::Kind::question))
    EXPECT_EQ(asked.buttons, (QStringList{"Remove", "Cancel"}));
  EXPECT_TRUE(statuses.contains("Removing alpine.iso..."));
  EXPECT_TRUE(statuses.contains("Removed alpine.iso"));
  EXPECT_FALSE(index()->get_item(alpine));
  EXPECT_FALSE(fs::exists(stored));
  // With alpine gone, debian has moved up to row 0.
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(cell(0, 1), "debian.iso");
}

TEST_F(ItemMenuTest, TheDeleteKeyRemovesTheSelectedItem) {
  // The scripted dialogs are strict, so the warning is announced before the key press that brings
  // it up.
  dialogs->expect_warning("Select an item first");
  QTest::keyClick(app->item_table(), Qt::Key_Delete);

  select_item(debian);
  dialogs->queue_question(true,
                          "Remove debian.iso from the archive? Its stored files will be deleted.");
  QTest::keyClick(app->item_table(), Qt::Key_Delete);
  ASSERT_TRUE(wait_for_refresh());
  EXPECT_FALSE(index()->get_item(debian));
  EXPECT_EQ(rows(), 1);
}

TEST_F(ItemMenuTest, VerifyAllEndsWithTheSummaryAndTheDetailShowsTheResult) {
  const std::string stored = index()->get_item(debian)->stored_path;
  std::string bytes = read_file(stored);
  // Flipping one bit keeps the file's length, so the damage shows only in the digest. The image
  // must be longer than 37000 bytes for this index to be valid.
  bytes[37000] ^= 1;
  write_file(stored, bytes);
  // The counts come first, then a blank line and one line for the failed item with its id and
  // name. The passing alpine.iso is not listed.
  dialogs->expect_information("2 items: 1 PASS, 1 FAIL, 0 ERROR\n\nFAIL " +
                              QString::number(debian) + " debian.iso");

  choose("Verify All Items");
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0 && !app->jobs().running(); }));

  EXPECT_EQ(status(), "2 items: 1 PASS, 1 FAIL, 0 ERROR");
  select_item(debian);
  QStringList lines = app->detail_pane()->toPlainText().split('\n');
  // The identity's lines come last: the system, how it starts and the volume.
  ASSERT_GE(lines.size(), 3);
  EXPECT_EQ(lines.back(), "Volume: DEBIAN");
  // Dropping the three identity lines lets the others be counted from the end.
  lines.resize(lines.size() - 3);
  // The last verification and the volume label, before the two lines about
  // the published checksum, the one about writes to drives, the one about
  // copies on media and the one about starts in a virtual machine.
  ASSERT_GE(lines.size(), 7);
  // Five lines follow the volume label (2 + 1 + 1 + 1), which puts the label sixth from the end
  // and the verification seventh. The time differs from run to run, so only the line's start and
  // its verdict are compared.
  EXPECT_TRUE(lines[lines.size() - 7].startsWith("Last Verified: 20"))
      << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[lines.size() - 7].endsWith(" FAIL"));
  EXPECT_EQ(lines[lines.size() - 6], "Volume Label: DEBIAN");
}

TEST_F(ItemMenuTest, CancelStopsVerifyAllARemoveAndAnImportLeavingTheArchiveAsItWas) {
  const std::string fresh = home / "src/fresh.iso";
  const std::string other = home / "src/other.iso";
  write_file(fresh, iso_image("FRESH", 2000, 3));
  write_file(other, iso_image("OTHER", 2500, 4));
  const struct {
    const char* name;
    std::function<void()> prepare;  // before the index is locked
    std::function<void()> start;
  } cases[] = {
      {"verify all", [] {}, [&] { choose("Verify All Items"); }},
      {"remove",
       [&] {
         // The selection and the scripted yes are in place beforehand, so only the key press is
         // left to do under the lock.
         select_item(debian);
         dialogs->queue_question(
             true, "Remove debian.iso from the archive? Its stored files will be deleted.");
       },
       [&] { QTest::keyClick(app->item_table(), Qt::Key_Delete); }},
      {"import", [] {},
       [&] {
         app->import_files({QString::fromStdString(fresh), QString::fromStdString(other)});
       }},
  };
  const std::string root = default_root();
  const auto isos = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root + "/isos"))
      names.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken once, before the loop: each case must leave the archive as it found it, since the next
  // one builds on the same two items.
  const std::vector<std::string> stored = isos();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is locked so that the job cannot end before the cancel; it
    // is let go once the cancel is in.
    c.prepare();
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open((root + "/kestrum.sqlite").c_str(), &lock), SQLITE_OK);
    // EXCLUSIVE takes the lock at once instead of at the first write, so it is held before the job
    // starts.
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    statuses.clear();
    c.start();
    ASSERT_TRUE(app->jobs().running());
    // Gives the worker time to get as far as the locked index before the cancel arrives.
    QTest::qWait(200);
    click("Cancel");
    QTest::qWait(100);
    // Nothing was written under the lock, so the rollback merely lets the job go on to notice its
    // cancel.
    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
    ASSERT_TRUE(wait_for_status("Job cancelled", 5000));
    EXPECT_FALSE(app->jobs().running());

    const auto db = index();
    EXPECT_EQ(db->list_items().size(), 2u);
    // No recorded result for either item shows that the stopped verification left no trace in the
    // index.
    EXPECT_FALSE(db->last_verification(alpine));
    EXPECT_FALSE(db->last_verification(debian));
    EXPECT_EQ(isos(), stored);
    EXPECT_TRUE(fs::is_empty(root + "/tmp"));
  }
}

TEST_F(ItemMenuTest, CopyAndShowInFolderUseTheStoredItem) {
  select_item(alpine);
  choose("Copy SHA-256");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
            index()->get_item(alpine)->sha256.value());
  EXPECT_EQ(status(), "Copied SHA-256 of alpine.iso");

  // With PATH naming only an empty folder, no program can be found through it to open a file
  // manager. The folder's path is then expected in a dialog instead.
  fs::create_directories(home / "empty-bin");
  ScopedEnv path("PATH", home / "empty-bin");
  dialogs->expect_information(QString::fromStdString(default_root() + "/isos"));
  choose("Show in Folder");
}

TEST_F(ItemMenuTest, SeveralDroppedFilesAreImportedAsOneJob) {
  // The same arguments as for alpine.iso in SetUp() give the same bytes under another name, which
  // makes this file the duplicate.
  const std::string again = home / "src/alpine-again.iso";
  const std::string fresh = home / "src/fresh.iso";
  write_file(again, iso_image("ALPINE", 3000, 1));
  write_file(fresh, iso_image("FRESH", 2000, 3));
  // The drag events keep only a pointer to this object, so it has to outlive all three of them.
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString(again)),
                 QUrl::fromLocalFile(QString::fromStdString(fresh))});
  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));

  // A drag from another program, as the platform window delivers it.
  const QPoint at = app->item_table()->mapTo(app.get(), app->item_table()->rect().center());
  QDragEnterEvent enter(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(app->windowHandle(), &enter);
  QDragMoveEvent move(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  // The move begins with the action the enter event ended with. Since sendEvent() returns only
  // after delivery, that action is already settled here.
  move.setDropAction(enter.dropAction());
  move.accept();
  QCoreApplication::sendEvent(app->windowHandle(), &move);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(app->windowHandle(), &drop);
  ASSERT_TRUE(wait_for_refresh());

  EXPECT_TRUE(statuses.contains("Importing files...")) << statuses.join(" | ").toStdString();
  EXPECT_TRUE(statuses.contains(QString::fromStdString(
      "Skipped " + again + ": same content as item " + std::to_string(alpine))));
  EXPECT_TRUE(statuses.contains("2 files: 1 ingested, 1 skipped, 0 failed"));
  // The two items from SetUp() and the one fresh file make three rows; the skipped duplicate adds
  // none.
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(app->sidebar().file_text()->get(), "") << "several files do not fill the entry";
}

}  // namespace
}  // namespace window_test
