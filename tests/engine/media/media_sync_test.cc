// A sync onto a small tmpfs standing for a mounted medium, mounted in this
// test process's own mount namespace, its file-system calls failing on
// purpose: whatever fails, nothing of the copy is left on the medium and
// nothing is recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "engine/kestrum_archive.h"
#include "index/media_table.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/faulty_file_ops.h"
#include "tests/support/private_mounts.h"

namespace kestrum::engine_test {
namespace {

class MediaSyncFaultTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::filesystem::create_directories(dir / "medium");
    medium_path = std::filesystem::canonical(dir / "medium").string();
    if (!quillfen_test::mount_private_tmpfs(MEDIUM_SOURCE, medium_path))
      GTEST_SKIP() << "needs root and a private mount namespace";
  }

  static constexpr const char* MEDIUM_SOURCE = "quillfen-medium";

  std::vector<std::string> medium_files() const { return relative_entries(medium_path); }

  std::string medium_path;
};

TEST_F(MediaSyncFaultTest, NothingIsLeftOnTheMediumWhenAWriteFlushOrReadBackFailsOrItIsGone) {
  const std::int64_t id =
      engine().ingest_file(source("a.iso", std::string(3 * MiB, 'a')), std::nullopt, 1);
  MediumRecord medium{0, "Test", "uuid-1", "", "ext4", 0, 0, "", "", "t0", "t0"};
  medium.id = add_medium(*db, medium);
  const MountedMedium mounted{medium_path, MEDIUM_SOURCE, medium};
  const std::vector<ItemRow> items = {item(id)};

  struct Case {
    std::string what;
    std::function<void(FaultyFileOps&)> fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"write",
       [&](FaultyFileOps& ops) {
         ops.full = medium_path;
         ops.room = MiB;
       },
       "No space left on device: isos/.a.iso.kestrum-partial"},
      {"flush", [&](FaultyFileOps& ops) { ops.failing_sync = medium_path; },
       "Input/output error: isos/.a.iso.kestrum-partial"},
      {"read back", [&](FaultyFileOps& ops) { ops.failing_read = medium_path; },
       "Input/output error: isos/.a.iso.kestrum-partial"},
  };
  std::vector<std::string> lines;
  const MediaLineSink report = [&lines](const std::string& line) { lines.push_back(line); };
  for (const Case& c : cases) {
    auto ops = std::make_shared<FaultyFileOps>();
    c.fault(*ops);
    std::string failure = "no failure";
    try {
      engine(FAT32_LIMIT, ops).sync_to_medium(medium, mounted, "isos", items, report, {});
    } catch (const KestrumError& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, c.message) << c.what;
    EXPECT_EQ(medium_files(), std::vector<std::string>{"isos"}) << c.what;
    EXPECT_TRUE(placements_of(*db, id).empty()) << c.what;
    EXPECT_TRUE(lines.empty()) << c.what;
  }

  // The same sync with the real calls goes through.
  EXPECT_TRUE(engine().sync_to_medium(medium, mounted, "isos", items, report, {}));
  EXPECT_EQ(lines, std::vector<std::string>{"Copied isos/a.iso: item " + std::to_string(id)});
  EXPECT_EQ(medium_files(), (std::vector<std::string>{"isos", "isos/a.iso", "isos/a.iso.sha256"}));
  EXPECT_EQ(placements_of(*db, id).size(), 1u);

  // Unmounted since it was found: the folder left at its mount point, on
  // another disk, is no medium and gets nothing.
  ASSERT_EQ(::umount2(medium_path.c_str(), MNT_DETACH), 0);
  std::string failure = "no failure";
  try {
    engine().sync_to_medium(medium, mounted, "isos", items, report, {});
  } catch (const KestrumError& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, "Medium Test is not mounted");
  EXPECT_TRUE(std::filesystem::is_empty(medium_path));
}

}  // namespace
}  // namespace kestrum::engine_test
