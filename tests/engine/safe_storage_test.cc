// What an ingest takes and leaves: only regular files are read, a source
// path is found as the message names it, an image is never left in the
// archive without its row, and an ingest keeps room for the index.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "engine/basics/free_space.h"
#include "engine/kestrum_archive.h"
#include "tests/engine/child_report.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/fault_helpers.h"
#include "tests/engine/small_file_system.h"

namespace kestrum::engine_test {
namespace {

using SafeStorageTest = EngineTest;

struct SourceCase {
  const char* label;
  // Makes src/{name} something other than a regular file.
  std::function<void(const std::string& path)> make;
  const char* name;
};

TEST_F(SafeStorageTest, ASourceThatIsNoRegularFileIsRefusedBeforeAnythingIsWritten) {
  const std::vector<SourceCase> cases = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "x.iso"},
      {"a link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, "zero.iso"},
      {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, "d.iso"},
  };
  for (const SourceCase& c : cases)
    c.make(dir / ("src/" + std::string(c.name)));
  const auto before = content_snapshot(root);

  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / ("src/" + std::string(c.name));
    for (const std::int64_t threshold : {FAT32_LIMIT, std::int64_t{0}}) {
      // In a child under a file-size limit and a deadline: a reader that
      // waited for the FIFO or copied /dev/zero fails instead of hanging or
      // filling the disk.
      ChildRun child([&](const ProgressFn&) {
        file_size_limit(MiB)();
        try {
          engine(threshold).ingest_file(path, std::nullopt, 1);
        } catch (const KestrumError& error) {
          return std::string(error.what());
        }
        return std::string("stored");
      });
      const std::string report = child.finish(std::chrono::seconds(20));
      EXPECT_EQ(report, "Not a regular file: " + path);
    }
  }
  EXPECT_EQ(content_snapshot(root), before);
  EXPECT_TRUE(messages.empty());
}

TEST_F(SafeStorageTest, ASourceNamedWithATrailingSlashIsFoundAsItsMessageNamesIt) {
  const std::string src = source("x.iso", "image");
  const std::int64_t id = engine().ingest_file(src + "/");
  EXPECT_EQ(item(id).original_path, src);
  EXPECT_EQ(read_file(item(id).stored_path), "image");
  try {
    engine().ingest_file(dir / "src/gone.iso/");
    FAIL() << "expected a failure";
  } catch (const KestrumError& error) {
    EXPECT_EQ(std::string(error.what()), "Source not found: " + dir / "src/gone.iso");
  }
}

// Stands a folder where the index file is, so that recording an item fails
// after its image has been stored.
void break_index(const std::string& db_path) {
  ASSERT_EQ(::unlink(db_path.c_str()), 0);
  ASSERT_EQ(::mkdir(db_path.c_str(), 0755), 0);
}

TEST_F(SafeStorageTest, AnImageWhoseRecordFailsIsRemovedAgain) {
  const std::string src = source("x.iso", pattern_bytes(3 * MiB + 1));
  break_index(paths->db);
  for (const std::int64_t threshold : {FAT32_LIMIT, MiB}) {
    SCOPED_TRACE(threshold == MiB ? "split" : "whole");
    EXPECT_THROW(engine(threshold).ingest_file(src, std::nullopt, 1), KestrumError);
    EXPECT_EQ(listing(paths->isos), std::set<std::string>{});
    EXPECT_EQ(listing(paths->shards), std::set<std::string>{});
    EXPECT_EQ(listing(paths->meta), std::set<std::string>{});
    EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
  }
  EXPECT_EQ(read_file(src), pattern_bytes(3 * MiB + 1));
}

// Leftovers of a killed process: a staging file no process holds is removed
// by the next ingest; one that a live process holds stays.
TEST_F(SafeStorageTest, LeftoversOfKilledProcessesGoButLiveStagingFilesStay) {
  const std::string content = pattern_bytes(2 * MiB, 5);
  const std::string src = source("x.iso", content);
  ChildRun live(
      [&](const ProgressFn& p) { return std::to_string(engine().ingest_file(src, {}, 1, p)); },
      Phase::copying);
  ASSERT_TRUE(live.wait_until_paused());
  const ChildOutcome killed =
      run_in_child({}, [&] { engine().ingest_file(src, std::nullopt, 1, kill_at(0.5)); });
  ASSERT_EQ(killed.signal, SIGKILL);
  ASSERT_EQ(listing(paths->tmp).size(), 2u) << "a live and a killed process's staging copies";
  // While one process is half-way, another ingest of the same name clears
  // the leftovers but not the live copy, and stores its own image.
  const std::int64_t id = engine().ingest_file(src);
  EXPECT_EQ(listing(paths->tmp).size(), 1u);
  live.resume();
  const std::string live_id = live.finish();
  EXPECT_EQ(live_id, std::to_string(id + 1));
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
  EXPECT_EQ(listing(paths->isos), (std::set<std::string>{"x.iso", "x_1.iso"}));
  EXPECT_TRUE(engine().verify_item(id).match);
  EXPECT_TRUE(engine().verify_item(id + 1).match);
}

// Runs an ingest in a child whose archive root is a small file system of its
// own; returns the ingest's message ("" on success), or NO_MOUNT.
std::string ingest_on_small_disk(const std::string& root, const std::string& src, std::int64_t disk,
                                 std::int64_t leave) {
  ChildRun child([&](const ProgressFn&) -> std::string {
    if (!mount_small_tmpfs(root, disk))
      return NO_MOUNT;
    auto paths = std::make_shared<KestrumPaths>(root);
    paths->ensure();
    auto db = std::make_shared<KestrumDB>(paths->db);
    db->list_items();
    // The image fills all but `leave` bytes of what is free now.
    const std::int64_t size = available_space(root, FileOps()) - leave;
    EXPECT_EQ(::truncate(src.c_str(), size), 0);
    try {
      KestrumArchive(paths, db, {}).ingest_file(src);
    } catch (const KestrumError& error) {
      return error.what();
    }
    return "";
  });
  return child.finish();
}

TEST_F(SafeStorageTest, AnIngestLeavesRoomForTheIndexAndTheChecksumFile) {
  const std::string small = dir / "small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  const std::string src = source("x.iso", "");

  // Half the margin left over: refused, although the image alone would fit.
  const std::string refused = ingest_on_small_disk(small, src, 16 * MiB, INGEST_MARGIN / 2);
  if (refused == NO_MOUNT)
    GTEST_SKIP() << refused;
  EXPECT_TRUE(std::regex_match(
      refused, std::regex("Not enough free space in " + small + "/tmp: .* needed, .* available")))
      << refused;
  // Twice the margin left over: stored.
  EXPECT_EQ(ingest_on_small_disk(small, src, 16 * MiB, 2 * INGEST_MARGIN), "");
}

}  // namespace
}  // namespace kestrum::engine_test
