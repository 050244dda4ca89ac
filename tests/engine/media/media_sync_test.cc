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
#include "engine/media/media_scan.h"
#include "index/media_table.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/faulty_file_ops.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_files.h"

namespace kestrum::engine_test {
namespace {

class MediaSyncFaultTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::filesystem::create_directories(dir / "medium");
    // Resolved because the fault settings below take this path, and they are given paths as the
    // kernel names them. The folder has to exist before it can be resolved.
    medium_path = std::filesystem::canonical(dir / "medium").string();
    // A skip in SetUp also keeps the test body from running, which would otherwise write into an
    // ordinary folder.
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
  // The sizes of 0 and the time "t0" are values that a finished sync replaces, so the checks below
  // can tell whether the record was touched.
  MediumRecord medium{0, "Test", "uuid-1", "", "ext4", 0, 0, "", "", "t0", "t0"};
  medium.id = add_medium(*db, medium);
  const MountedMedium mounted{medium_path, MEDIUM_SOURCE, medium};
  const std::vector<ItemRow> items = {item(id)};

  struct Case {
    std::string what;
    std::function<void(FaultyFileOps&)> fault;
    std::string message;
  };
  // Each fault is set for the whole medium and hits the copy under its temporary name, as the
  // messages show. The archive lies elsewhere, so the source can still be read.
  const std::vector<Case> cases = {
      {"write",
       [&](FaultyFileOps& ops) {
         // 1 MiB of the 3 MiB file fits, so the write fails with a partial copy already on the
         // medium.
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
    // A new object for each case, so that one fault does not carry over into the next.
    auto ops = std::make_shared<FaultyFileOps>();
    c.fault(*ops);
    std::string failure = "no failure";
    try {
      engine(FAT32_LIMIT, ops).sync_to_medium(medium, mounted, "isos", items, report, {});
    } catch (const KestrumError& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, c.message) << c.what;
    // The folder made for the copy stays; the partial file in it is gone.
    EXPECT_EQ(medium_files(), std::vector<std::string>{"isos"}) << c.what;
    EXPECT_TRUE(placements_of(*db, id).empty()) << c.what;
    EXPECT_TRUE(lines.empty()) << c.what;
    EXPECT_EQ(find_medium(*db, "Test")->seen_at, "t0") << c.what;
  }

  // The same sync with the real calls goes through.
  EXPECT_TRUE(engine().sync_to_medium(medium, mounted, "isos", items, report, {}));
  EXPECT_EQ(lines, std::vector<std::string>{"Copied isos/a.iso: item " + std::to_string(id)});
  EXPECT_EQ(medium_files(), (std::vector<std::string>{"isos", "isos/a.iso", "isos/a.iso.sha256"}));
  EXPECT_EQ(placements_of(*db, id).size(), 1u);
  // A finished sync records the medium as seen now, with its sizes.
  const std::optional<MediumRecord> seen = find_medium(*db, "Test");
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->seen_at, "t0");
  EXPECT_GT(seen->size, 0);
  EXPECT_GT(seen->free, 0);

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
  // The path still exists after the unmount, so this shows that not even the isos folder was made
  // on the disk beneath.
  EXPECT_TRUE(std::filesystem::is_empty(medium_path));
}

TEST_F(MediaSyncFaultTest, ScanLinesAndTheirOrderDoNotDependOnTheWorkerCount) {
  MediumRecord medium{0, "Test", "uuid-1", "", "ext4", 0, 0, "", "", "t0", "t0"};
  medium.id = add_medium(*db, medium);
  const MountedMedium mounted{medium_path, MEDIUM_SOURCE, medium};
  std::vector<ItemRow> items;
  std::vector<std::string> ids;
  const std::vector<std::string> names = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  for (std::size_t n = 0; n < names.size(); ++n) {
    // Sizes unlike each other, so that the workers end out of order.
    const std::string name = names[n] + ".iso";
    // n = 0, 1, 2 gives 1 MiB, 2 MiB + 1000 and 3 MiB + 2000 bytes, and n = 3 starts again at 1
    // MiB + 3000. Each file repeats a letter of its own, so the contents differ too.
    const std::int64_t id = engine().ingest_file(
        source(name, std::string((n % 3 + 1) * MiB + 1000 * n, static_cast<char>('a' + n))),
        std::nullopt, 1);
    items.push_back(item(id));
    ids.push_back(std::to_string(id));
  }
  std::vector<std::string> copied;
  ASSERT_TRUE(engine().sync_to_medium(medium, mounted, "isos", items,
                                      [&](const std::string& line) { copied.push_back(line); },
                                      {}));
  ASSERT_EQ(copied.size(), items.size());
  // One copy damaged, one gone, one file the archive does not know.
  std::string damaged = quillfen_test::read_file(medium_path + "/isos/bravo.iso");
  // The file holds only the letter b, so this changes one byte and leaves the size alone; only the
  // content can give the damage away.
  damaged[1000] = 'X';
  quillfen_test::write_file(medium_path + "/isos/bravo.iso", damaged);
  std::filesystem::remove(medium_path + "/isos/echo.iso");
  quillfen_test::write_file(medium_path + "/isos/stray.iso", "not in the archive");

  std::vector<std::string> first;
  // One worker, fewer workers than files, and more workers than files. The rounds scan the same
  // medium, so the repeated MISSING line also shows that a scan leaves the record of a lost copy
  // in place.
  for (const unsigned workers : {1u, 2u, 15u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const ScanResult scan = kestrum::scan_medium(*db, medium, mounted, {}, FileOps{}, workers);
    EXPECT_TRUE(scan.damaged);
    // Six recorded copies and the stray file make seven; the .sha256 files beside the copies get
    // no line. The names were ingested in alphabetical order, so ids[n] belongs to line n.
    ASSERT_EQ(scan.lines.size(), 7u);
    EXPECT_EQ(scan.lines[0], "OK isos/alpha.iso: item " + ids[0]);
    EXPECT_TRUE(scan.lines[1].starts_with("CORRUPT isos/bravo.iso: expected ")) << scan.lines[1];
    EXPECT_EQ(scan.lines[2], "OK isos/charlie.iso: item " + ids[2]);
    EXPECT_EQ(scan.lines[3], "OK isos/delta.iso: item " + ids[3]);
    EXPECT_EQ(scan.lines[4], "MISSING isos/echo.iso: item " + ids[4]);
    EXPECT_EQ(scan.lines[5], "OK isos/foxtrot.iso: item " + ids[5]);
    EXPECT_EQ(scan.lines[6], "UNKNOWN isos/stray.iso");
    // The first round's lines are the measure for the later ones. This also compares the whole
    // CORRUPT line, which is checked above only by its beginning.
    if (first.empty())
      first = scan.lines;
    EXPECT_EQ(scan.lines, first);
  }
}

}  // namespace
}  // namespace kestrum::engine_test
