// Nothing is stored twice or replaced without asking: ingesting an image the
// archive already holds, rebuilding over a file of the item's name, and a
// rebuild whose bytes are not the recorded image.
#include <filesystem>

#include "archive/sha256.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

// Each test starts with debian.iso already stored once as item `first`, and with the source file
// and its bytes kept for comparison.
class GuardedWritesTest : public WindowTest {
 protected:
  void SetUp() override {
    open_window();
    source = home / "debian.iso";
    bytes = sample_bytes(1048576 + 11, 7);
    write_file(source, bytes);
    // Ingested through the archive itself, so no dialog is involved and the table must be
    // refreshed by hand.
    first = app->current().archive->ingest_file(source);
    app->refresh_table();
  }

  // Counts the direct entries of the image folder, so a copy left on disk without an index row is
  // noticed too.
  std::size_t stored_files() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(default_root() + "/isos")) {
      (void)entry;
      ++count;
    }
    return count;
  }

  std::string source;
  std::string bytes;
  std::int64_t first = 0;
};

TEST_F(GuardedWritesTest, AnImageAlreadyStoredIsStoredAgainOnlyWhenTheUserSaysSo) {
  const QString asked =
      "debian.iso is already stored as item " + QString::number(first) + ". Store another copy?";
  struct Case {
    const char* name;
    bool store;
    std::size_t items_after;
    QString status_after;
  };
  // The cases share one archive, so their order matters: Cancel leaves the single item from SetUp,
  // then Store Copy raises the count to two. Swapped, the expected counts would be wrong.
  const Case cases[] = {
      {"Cancel stores nothing", false, 1,
       "Not stored again: same content as item " + QString::number(first)},
      {"Store Copy stores a second item", true, 2,
       "Same content as item " + QString::number(first) + " (debian.iso)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    type("Local ISO", QString::fromStdString(source));
    dialogs->queue_question(c.store, asked);
    click("Ingest Local ISO");
    ASSERT_TRUE(wait_for_job_reported());
    EXPECT_EQ(dialogs->pending(), 0u);
    // The recorded calls pile up over both cases, so the latest question is the one to look at.
    const auto question = dialogs->calls_of(ScriptedDialogs::Kind::question).back();
    EXPECT_EQ(question.title, "Quillfen");
    // The second button, Cancel, is the default.
    EXPECT_EQ(question.buttons, (QStringList{"Store Copy", "Cancel"}));
    // Index, folder and table must agree: 1, 1 and 1 after Cancel, 2, 2 and 2 after Store Copy.
    EXPECT_EQ(index()->list_items().size(), c.items_after);
    EXPECT_EQ(stored_files(), c.items_after);
    EXPECT_EQ(rows(), static_cast<int>(c.items_after));
    EXPECT_TRUE(fs::is_empty(default_root() + "/tmp")) << "a staging copy was left";
    EXPECT_EQ(status(), c.status_after);
  }
}

// Rebuilds three times with the same item selected: replacement refused, replacement accepted, and
// a folder where the name is free.
TEST_F(GuardedWritesTest, RebuildAsksBeforeReplacingAFileOfTheItemsName) {
  TempDir out;
  const std::string target = out.path + "/debian.iso";
  select_item(first);
  const QString asked = QString::fromStdString(target) + " already exists. Replace it?";

  // Cancel: the file stays as it was and no job starts.
  write_file(target, "someone else's file");
  dialogs->queue_directory(QString::fromStdString(out.path));
  dialogs->queue_question(false, asked);
  // Emptied so that the check after the click sees only what this click caused; any status text
  // would mean that something had started.
  statuses.clear();
  click("Rebuild To Folder");
  EXPECT_FALSE(app->jobs().running());
  EXPECT_TRUE(statuses.isEmpty()) << statuses.join(" | ").toStdString();
  EXPECT_EQ(read_file(target), "someone else's file");

  // Replace: the rebuilt image takes its place.
  dialogs->queue_directory(QString::fromStdString(out.path));
  dialogs->queue_question(true, asked);
  // The expected dialog names the same path as before, so the image replaces the file rather than
  // landing beside it under another name.
  dialogs->expect_information(QString::fromStdString("Rebuilt ISO to:\n" + target));
  click("Rebuild To Folder");
  ASSERT_TRUE(wait_for_status("Rebuild complete"));
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  EXPECT_EQ(dialogs->calls_of(ScriptedDialogs::Kind::question).back().buttons,
            (QStringList{"Replace", "Cancel"}));
  EXPECT_EQ(read_file(target), bytes);

  // Into a folder without that name nothing is asked.
  TempDir empty;
  dialogs->queue_directory(QString::fromStdString(empty.path));
  dialogs->expect_information();
  // The two earlier questions stay on record, so the count before the click is compared with the
  // count after it.
  const std::size_t questions = dialogs->calls_of(ScriptedDialogs::Kind::question).size();
  click("Rebuild To Folder");
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  EXPECT_EQ(dialogs->calls_of(ScriptedDialogs::Kind::question).size(), questions);
  EXPECT_EQ(read_file(empty.path + "/debian.iso"), bytes);
}

TEST_F(GuardedWritesTest, ARebuildThatIsNotTheRecordedImageIsShownAsAFailure) {
  // The stored file changed behind the archive's back, same size.
  std::string changed = bytes;
  // XOR with a value other than zero always changes the byte, and the length stays the same, so
  // only the content can give the change away.
  changed[1000] = static_cast<char>(changed[1000] ^ 0x5a);
  write_file(default_root() + "/isos/debian.iso", changed);
  // Taken from the altered file, because the warning must show the digest of what is there now,
  // not the recorded one.
  const std::string current = kestrum::sha256_file(default_root() + "/isos/debian.iso");

  TempDir out;
  select_item(first);
  dialogs->queue_directory(QString::fromStdString(out.path));
  // The current digest is expected twice, once in the first sentence and once under its own
  // heading.
  dialogs->expect_warning(QString::fromStdString(
      "The rebuilt image of debian.iso does not match the recorded SHA-256: " + current +
      "\n\nNothing was written to " + out.path + "\n\nCurrent SHA256:\n" + current));
  statuses.clear();
  click("Rebuild To Folder");
  ASSERT_TRUE(wait_for_status("Rebuild mismatch"));
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  // The failure must not also be reported as a success, neither in the status line nor in an
  // information dialog, and the target folder must not get a file of the item's name.
  EXPECT_FALSE(statuses.contains("Rebuild complete"));
  EXPECT_TRUE(dialogs->calls_of(ScriptedDialogs::Kind::information).empty());
  EXPECT_FALSE(std::filesystem::exists(out.path + "/debian.iso"));
}

}  // namespace
}  // namespace window_test
