// Opening an archive root: what each use creates or refuses, the order in
// which the layout and the archive appear, and item reads through the opened
// archive.
#include "engine/kestrum_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/errors.h"
#include "index/kestrum_db.h"
#include "tests/support/loop_device.h"
#include "tests/support/presented_drives.h"
#include "tests/support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using kestrum::ArchiveUse;
using kestrum::KestrumArchive;
using kestrum::OpeningState;

// Which pieces a step saw: one letter each for layout and archive.
std::string seen(const OpeningState& state) {
  return std::string(state.paths ? "p" : "-") + (state.archive ? "a" : "-");
}

struct Opening {
  std::vector<std::string> steps;
  std::vector<std::string> logged;

  std::shared_ptr<const KestrumArchive> open(const std::string& root, ArchiveUse use,
                                             kestrum::EngineOptions options = {}) {
    return KestrumArchive::open(
        root, use,
        [this](const kestrum::KestrumPaths&) -> kestrum::Logger {
          return [this](const std::string& message) { logged.push_back(message); };
        },
        [this](const OpeningState& state) { steps.push_back(seen(state)); }, std::move(options));
  }
};

TEST(OpenArchiveTest, CreateBuildsTheLayoutAndIndexAndShowsEachPieceAsItAppears) {
  quillfen_test::TempDir dir;
  const std::string root = dir / "archive";
  Opening opening;
  const std::shared_ptr<const KestrumArchive> archive = opening.open(root, ArchiveUse::create);

  EXPECT_EQ(opening.steps, (std::vector<std::string>{"p-", "pa"}));
  EXPECT_EQ(archive->paths()->base, root);
  for (const char* folder : {"isos", "shards", "meta", "logs", "tmp"})
    EXPECT_TRUE(fs::is_directory(root + "/" + folder)) << folder;
  EXPECT_TRUE(fs::exists(archive->paths()->db));
  EXPECT_TRUE(archive->list_items().empty());

  // The archive logs through the logger made for this layout.
  archive->log("hello");
  EXPECT_EQ(opening.logged, std::vector<std::string>{"hello"});
}

TEST(OpenArchiveTest, ExistingAndReadOnlyRefuseARootWithoutIndexAndCreateNothing) {
  for (const ArchiveUse use : {ArchiveUse::existing, ArchiveUse::read_only}) {
    SCOPED_TRACE(static_cast<int>(use));
    quillfen_test::TempDir dir;
    const std::string root = dir / "missing";
    Opening opening;
    try {
      opening.open(root, use);
      ADD_FAILURE() << "opened a root without an index";
    } catch (const kestrum::KestrumError& error) {
      EXPECT_EQ(std::string(error.what()), "No archive at " + root);
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(opening.steps, std::vector<std::string>{"p-"});
  }
}

TEST(OpenArchiveTest, ReadOnlyOpensAnExistingIndexWithoutMakingMissingFolders) {
  quillfen_test::TempDir dir;
  const std::string root = dir / "archive";
  Opening{}.open(root, ArchiveUse::create);
  fs::remove_all(root + "/isos");

  Opening opening;
  const std::shared_ptr<const KestrumArchive> archive = opening.open(root, ArchiveUse::read_only);
  EXPECT_EQ(opening.steps, (std::vector<std::string>{"p-", "pa"}));
  EXPECT_FALSE(fs::exists(root + "/isos"));

  const std::int64_t id =
      kestrum::KestrumDB(root + "/kestrum.sqlite")
          .add_item(kestrum::ItemPayload("a.iso", root + "/isos/a.iso", "direct", 5));
  const std::vector<kestrum::ListRow> rows = archive->list_items();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  ASSERT_TRUE(archive->get_item(id).has_value());
  EXPECT_EQ(archive->get_item(id)->name, "a.iso");
  EXPECT_FALSE(archive->get_item(id + 1).has_value());
  EXPECT_TRUE(archive->get_parts(id).empty());
}

TEST(OpenArchiveTest, AFailedStepLeavesOnlyTheEarlierPiecesSeen) {
  quillfen_test::TempDir dir;
  // A file where the root folder must be: the layout exists, its folders cannot.
  const std::string root = dir / "file";
  quillfen_test::write_file(root, "not a folder");
  Opening opening;
  EXPECT_THROW(opening.open(root, ArchiveUse::create), kestrum::KestrumError);
  EXPECT_EQ(opening.steps, std::vector<std::string>{"p-"});
}

// An archive whose root has gone since it was opened: every read and
// operation fails with KestrumError, and none brings the root back.
TEST(OpenArchiveTest, AnArchiveWhoseRootHasGoneFailsEveryCallAndCreatesNothing) {
  quillfen_test::TempDir dir;
  const std::string root = dir / "archive";
  const std::string iso = dir / "a.iso";
  quillfen_test::write_file(iso, std::string(4096, 'a'));
  Opening opening;
  const std::shared_ptr<const KestrumArchive> archive = opening.open(root, ArchiveUse::create);
  const std::int64_t id = archive->ingest_file(iso);
  fs::remove_all(root);

  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"list_items", [&] { archive->list_items(); }},
      {"get_item", [&] { archive->get_item(id); }},
      {"detail_text", [&] { archive->detail_text(kestrum::ItemRow{}, {}); }},
      {"listed_item", [&] { archive->listed_item(id); }},
      {"media", [&] { archive->media(); }},
      {"verify_item", [&] { archive->verify_item(id); }},
      {"ingest_file", [&] { archive->ingest_file(iso); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), kestrum::KestrumError);
    EXPECT_FALSE(fs::exists(root));
  }
}

// The drives come from the source given at opening, reached by drive
// operations only, each on a connection of its own; a source that cannot
// be used fails those operations and nothing else.
TEST(OpenArchiveTest, TheDrivesComeFromTheOpeningsSourceEachOperationOnItsOwnConnection) {
  quillfen_test::TempDir dir;
  quillfen_test::LoopDevice loop(dir / "stick.img", 1 << 20);
  REQUIRE_LOOP_DEVICE(loop);
  const std::string image(64 * 1024, 'k');
  const std::string iso = dir / "a.iso";
  quillfen_test::write_file(iso, image);
  quillfen_test::PresentedDrives presented;
  presented.present(loop.device(), "S1");
  auto made = std::make_shared<std::vector<std::shared_ptr<quillfen_test::PresentedDrives>>>();
  kestrum::EngineOptions options;
  options.drives = [made, presented]() -> std::shared_ptr<kestrum::DriveSystem> {
    made->push_back(std::make_shared<quillfen_test::PresentedDrives>(presented));
    return made->back();
  };
  Opening opening;
  const auto archive = opening.open(dir / "archive", ArchiveUse::create, std::move(options));
  const std::int64_t id = archive->ingest_file(iso);
  EXPECT_TRUE(made->empty()) << "opening and ingesting reach no drive";

  const std::vector<kestrum::DriveChoice> listed = archive->drives();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].drive.device, loop.device());
  EXPECT_FALSE(listed[0].refusal.has_value());
  EXPECT_EQ(archive->checkable_drives().size(), 1u);
  const kestrum::WritePlan plan = archive->plan_drive_write(id, loop.device());
  EXPECT_EQ(made->size(), 3u);
  for (const auto& connection : *made)
    EXPECT_EQ(connection->write_opens, 0);
  EXPECT_TRUE(archive->write_to_drive(plan, {}, {}).passed);
  ASSERT_EQ(made->size(), 4u);
  EXPECT_EQ(made->back()->write_opens, 1);
  EXPECT_EQ(quillfen_test::head_of(loop.backing(), image.size()), image);

  // Where no drive service can be used, the archive opens and only its drive
  // operations fail, with the service's message.
  kestrum::EngineOptions none;
  none.drives = []() -> std::shared_ptr<kestrum::DriveSystem> {
    throw kestrum::KestrumError("Cannot list drives: udev is not available");
  };
  const auto without = opening.open(dir / "archive", ArchiveUse::existing, std::move(none));
  EXPECT_EQ(without->list_items().size(), 1u);
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"drives", [&] { without->drives(); }},
      {"checkable_drives", [&] { without->checkable_drives(); }},
      {"plan_drive_write", [&] { without->plan_drive_write(id, loop.device()); }},
      {"write_to_drive", [&] { without->write_to_drive(plan, {}, {}); }},
      {"check_drive", [&] { without->check_drive(loop.device(), {}, {}); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "expected a failure";
    } catch (const kestrum::KestrumError& error) {
      EXPECT_STREQ(error.what(), "Cannot list drives: udev is not available");
    }
  }
}

}  // namespace
