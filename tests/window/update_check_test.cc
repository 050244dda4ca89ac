// "Check for Updates": the watched release folders checked as a job, their
// NEW and CHANGED lines listed, and a NEW image downloaded from the list.
#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <map>
#include <string>

#include "engine/kestrum_archive.h"
#include "tests/support/release_mirror.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/test_signer.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

using quillfen_test::ReleaseMirror;

using quillfen_test::sha256_of;

class UpdateCheckTest : public quillfen_test::WithTestKeys<WindowTest> {
 protected:
  // The images in `folder` with a SHA256SUMS beside them, signed by the
  // publisher.
  void publish(const std::string& folder, const std::map<std::string, std::string>& images) {
    std::string sums;
    for (const auto& [name, bytes] : images) {
      mirror.put(folder + name, bytes);
      sums += sha256_of(bytes) + "  " + name + "\n";
    }
    mirror.put(folder + "SHA256SUMS", sums);
    mirror.put(folder + "SHA256SUMS.gpg", signer->detach_sign(*publisher, sums));
  }

  const kestrum::KestrumArchive& engine() { return *app->current().archive; }

  // Chooses "Check for Updates" in the item menu and waits for the status
  // the check's end (or the download after it) shows.
  void check_for_updates(const QString& final_status) {
    QAction* action = nullptr;
    for (QAction* entry : app->item_menu()->actions())
      if (entry->text() == "Check for Updates")
        action = entry;
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->shortcut(), QKeySequence("Ctrl+U"));
    action->trigger();
    EXPECT_TRUE(wait_for_status(final_status)) << status().toStdString();
    EXPECT_TRUE(wait_until([this] { return !app->jobs().running(); }));
  }

  std::map<std::int64_t, std::string> items() {
    std::map<std::int64_t, std::string> found;
    for (const kestrum::ListRow& row : app->current().archive->list_items())
      found[row.id] = row.name;
    return found;
  }

  ReleaseMirror mirror;
};

TEST_F(UpdateCheckTest, NewReleasesOfACurrentAndAVersionedFolderAreListedAndDownloaded) {
  open_window();
  engine().add_keys(read_file(publisher->public_key_path), publisher->public_key_path);
  publish("/live/current/", {{"live-1.0.iso", sample_bytes(30000, 1)}});
  publish("/os/1.0/", {{"os-1.0.iso", sample_bytes(30000, 2)}});
  ASSERT_EQ(engine().add_watch(mirror.url("/live/current/"), 1), 1);
  ASSERT_EQ(engine().add_watch(mirror.url("/os/1.0/os-1.0.iso"), 1), 2);
  ASSERT_TRUE(engine().check_watches(kestrum::WatchChoice{{}, true, {}}, {}));
  ASSERT_EQ(items().size(), 2U);

  // Nothing new yet.
  dialogs->expect_information("Every watched folder is as the archive holds it.");
  check_for_updates("No updates");

  mirror.remove("/live/current/");
  publish("/live/current/", {{"live-2.0.iso", sample_bytes(30000, 3)}});
  publish("/os/1.1/", {{"os-1.1.iso", sample_bytes(30000, 4)}});
  // A file replaced under its name shows too, with nothing to download.
  const std::string replaced = sample_bytes(30000, 5);
  publish("/os/1.0/", {{"os-1.0.iso", replaced}});
  dialogs->queue_update(0);
  dialogs->expect_information("Fetched live-2.0.iso: item 3\nRemoved live-1.0.iso: item 1");
  check_for_updates("Update downloaded");
  const auto lists = dialogs->calls_of(ScriptedDialogs::Kind::update);
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(lists[0].title, "Check for Updates");
  EXPECT_EQ(lists[0].text.toStdString(),
            "NEW live-2.0.iso: " + mirror.url("/live/current/live-2.0.iso") + " [Download]\n" +
                "CHANGED os-1.0.iso: published " + sha256_of(replaced) + ", item 2 holds " +
                sha256_of(sample_bytes(30000, 2)) +
                "\nNEW os-1.1.iso: " + mirror.url("/os/1.1/os-1.1.iso") + " [Download]");

  // The versioned folder's release, from the list of the next check (the
  // changed file first): the older release goes once the new one is in.
  dialogs->queue_update(1);
  dialogs->expect_information("Fetched os-1.1.iso: item 4\nRemoved os-1.0.iso: item 2");
  check_for_updates("Update downloaded");
  EXPECT_EQ(items(), (std::map<std::int64_t, std::string>{{3, "live-2.0.iso"}, {4, "os-1.1.iso"}}));
  EXPECT_EQ(rows(), 2);
  select_item(4);
  const std::string detail = app->detail_pane()->toPlainText().toStdString();
  EXPECT_NE(detail.find("\nWatched: " + mirror.url("/os/1.0/os-1.0.iso") + " (last checked "),
            std::string::npos)
      << detail;
}

}  // namespace
}  // namespace window_test
