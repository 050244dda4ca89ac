// Opening an archive root: what each use creates or refuses, the order in
// which the pieces appear, and item reads through the opened pieces.
#include "engine/kestrum_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "tests/support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using kestrum::ArchivePieces;
using kestrum::ArchiveUse;

// Which pieces a step saw: one letter each for layout, index and engine.
std::string seen(const ArchivePieces& pieces) {
  return std::string(pieces.paths ? "p" : "-") + (pieces.db ? "d" : "-") +
         (pieces.engine ? "e" : "-");
}

struct Opening {
  std::vector<std::string> steps;
  std::vector<std::string> logged;

  ArchivePieces open(const std::string& root, ArchiveUse use) {
    return kestrum::KestrumEngine::open(
        root, use,
        [this](const kestrum::KestrumPaths&) -> kestrum::Logger {
          return [this](const std::string& message) { logged.push_back(message); };
        },
        [this](const ArchivePieces& pieces) { steps.push_back(seen(pieces)); });
  }
};

TEST(OpenArchiveTest, CreateBuildsTheLayoutAndIndexAndShowsEachPieceAsItAppears) {
  quillfen_test::TempDir dir;
  const std::string root = dir / "archive";
  Opening opening;
  const ArchivePieces pieces = opening.open(root, ArchiveUse::create);

  EXPECT_EQ(opening.steps, (std::vector<std::string>{"p--", "pd-", "pde"}));
  EXPECT_EQ(pieces.paths->base, root);
  for (const char* folder : {"isos", "shards", "meta", "logs", "tmp"})
    EXPECT_TRUE(fs::is_directory(root + "/" + folder)) << folder;
  EXPECT_TRUE(fs::exists(pieces.paths->db));
  EXPECT_EQ(pieces.engine->db(), pieces.db);
  EXPECT_TRUE(pieces.list_items().empty());

  // The engine logs through the logger made for this layout.
  pieces.engine->log("hello");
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
    EXPECT_EQ(opening.steps, std::vector<std::string>{"p--"});
  }
}

TEST(OpenArchiveTest, ReadOnlyOpensAnExistingIndexWithoutMakingMissingFolders) {
  quillfen_test::TempDir dir;
  const std::string root = dir / "archive";
  Opening{}.open(root, ArchiveUse::create);
  fs::remove_all(root + "/isos");

  Opening opening;
  const ArchivePieces pieces = opening.open(root, ArchiveUse::read_only);
  EXPECT_EQ(opening.steps, (std::vector<std::string>{"p--", "pd-", "pde"}));
  EXPECT_FALSE(fs::exists(root + "/isos"));

  const std::int64_t id =
      pieces.db->add_item(kestrum::ItemPayload("a.iso", root + "/isos/a.iso", "direct", 5));
  const std::vector<kestrum::ListRow> rows = pieces.list_items();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  ASSERT_TRUE(pieces.get_item(id).has_value());
  EXPECT_EQ(pieces.get_item(id)->name, "a.iso");
  EXPECT_FALSE(pieces.get_item(id + 1).has_value());
  EXPECT_TRUE(pieces.get_parts(id).empty());
}

TEST(OpenArchiveTest, AFailedStepLeavesOnlyTheEarlierPiecesSeen) {
  quillfen_test::TempDir dir;
  // A file where the root folder must be: the layout exists, its folders cannot.
  const std::string root = dir / "file";
  quillfen_test::write_file(root, "not a folder");
  Opening opening;
  EXPECT_THROW(opening.open(root, ArchiveUse::create), kestrum::KestrumError);
  EXPECT_EQ(opening.steps, std::vector<std::string>{"p--"});
}

TEST(OpenArchiveTest, ReadsWithoutAnIndexSayNoArchiveIsOpen) {
  const ArchivePieces nothing;
  for (const auto& read : std::vector<std::function<void()>>{[&] { nothing.list_items(); },
                                                             [&] { nothing.get_item(1); },
                                                             [&] { nothing.get_parts(1); }}) {
    try {
      read();
      ADD_FAILURE() << "read without an index";
    } catch (const kestrum::KestrumError& error) {
      EXPECT_EQ(std::string(error.what()), "No archive is open");
    }
  }
}

}  // namespace
