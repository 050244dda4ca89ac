// Writing one item onto several loop devices presented as USB sticks at
// once: one read of the stored image, a writer per drive, and each drive's
// own end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/sha256.h"
#include "engine/drives/drive_writer.h"
#include "engine/drives/multi_drive_writer.h"
#include "index/sqlite.h"
#include "index/write_table.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/loop_device.h"
#include "tests/support/presented_drives.h"
#include "tests/support/temp_files.h"

namespace kestrum::engine_test {
namespace {

using quillfen_test::LoopDevice;
using quillfen_test::PresentedDrives;

using quillfen_test::head_of;

// Rethrows the stored exception to get at its text, so the tests can compare failures as plain
// strings. The handler for PartialImageCancelled stands before the one for std::exception so that
// a cancelled drive gets its "cancelled: " prefix and can't be mistaken for a write error.
std::string failure_of(const DriveWriteOutcome& outcome) {
  if (!outcome.failure)
    return "(no failure)";
  try {
    std::rethrow_exception(outcome.failure);
  } catch (const PartialImageCancelled& cancelled) {
    return std::string("cancelled: ") + cancelled.what();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(unknown)";
}

// Every write recorded for the item, oldest first, as "device result message".
std::vector<std::string> records_of(const KestrumDB& db, std::int64_t item_id) {
  std::vector<std::string> rows;
  // Opens a connection of its own on the database file, so the rows seen are those the writers
  // have committed.
  sqlite::Connection connection(db.db_path);
  sqlite::Statement query(connection,
                          "SELECT device, result, message FROM kestrum_writes WHERE "
                          "kestrum_item_id = ? ORDER BY id");
  query.bind(1, item_id);
  // The separating spaces stay even when the message is empty, which is why the expected rows read
  // "PASS " and "cancelled " with a space at the end.
  while (query.step())
    rows.push_back(query.text_column(0) + " " + query.text_column(1) + " " + query.text_column(2));
  return rows;
}

// The drives end in no fixed order, so neither do their records. Both sides of a comparison go
// through here, the expected rows too, because device names sort as text: /dev/loop10 comes before
// /dev/loop9.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Four sticks of 32 MiB and an item of 24 MiB, to be written to all of them.
class MultiDriveWriteTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // 24 MiB + 513 is 25166337 bytes, one byte past a 512-byte boundary, so the last sector of the
    // image is only partly filled. Progress and read-back must still come out at the exact length.
    bytes = pattern_bytes(24 * MiB + 513, 11);
    id = engine().ingest_file(source("four.iso", bytes));
    for (int i = 0; i < 4; ++i) {
      sticks.push_back(
          std::make_unique<LoopDevice>(dir / ("stick" + std::to_string(i) + ".img"), 32 * MiB));
      // A skip in SetUp also keeps the test body from running, so the tests may index sticks 0 to
      // 3 without checking how many were made.
      if (sticks.back()->device().empty())
        GTEST_SKIP() << "no loop device: " << sticks.back()->refusal();
      // The serial is part of what identifies a stick; presenting the same device again under
      // another one makes it count as a changed drive.
      drives.present(sticks.back()->device(), "SER-" + std::to_string(i));
    }
  }

  // Plans are made in the order of `sticks`, so the drive index in a report or an outcome is also
  // the index of the stick.
  std::vector<WritePlan> plans() {
    std::vector<WritePlan> planned;
    for (const auto& stick : sticks)
      planned.push_back(plan_drive_write(*db, drives, SystemState{}, id, stick->device()));
    return planned;
  }

  // Runs the write; `on_report` sees every report, one at a time.
  std::vector<DriveWriteOutcome> write(
      const std::function<void(std::size_t, const Progress&)>& on_report,
      const CancelToken& stop = {}) {
    return write_to_drives(
        *db, drives, plans(), {},
        [&](std::size_t drive, const std::optional<Progress>& progress) {
          // A report without progress means that the drive has ended, whether it passed, failed or
          // was cancelled.
          if (progress) {
            // Stored before `on_report` runs. The maps have no lock of their own and rely on
            // reports coming one at a time.
            last[drive] = *progress;
            on_report(drive, *progress);
          } else {
            // Counted rather than flagged, so that a drive reported as ended twice shows up as 2.
            ++ended[drive];
          }
        },
        stop, FileOps());
  }

  std::string line(std::size_t i) const {
    return "Wrote four.iso to " + sticks[i]->device() + " and read it back: PASS";
  }

  std::string bytes;
  std::int64_t id = 0;
  std::vector<std::unique_ptr<LoopDevice>> sticks;
  PresentedDrives drives;
  // Both maps are keyed by drive index. Reading a drive that never reported inserts a default
  // entry, so a missing end reads as 0 and fails the check for 1.
  std::map<std::size_t, Progress> last;
  std::map<std::size_t, int> ended;
};

TEST_F(MultiDriveWriteTest, FourAtOnceWithOnePulledMidWriteTheOtherThreePass) {
  // Drive 2's medium is pulled once 8 MiB are on it: the device's size drops
  // to nothing, as a card reader's does, and every write after fails.
  bool pulled = false;
  const std::vector<DriveWriteOutcome> outcomes = write([&](std::size_t drive, const Progress& p) {
    // With 8 of 24 MiB reported, drive 2 is well inside its copy. `pulled` turns true only when
    // both steps worked, so a failed attempt is tried again at the next report and a successful
    // one is not repeated.
    if (drive == 2 && p.phase == Phase::copying && p.done >= 8 * MiB && !pulled) {
      // The order matters: the backing file is emptied first, then losetup -c makes the loop
      // device take over the new size of 0.
      pulled = ::truncate(sticks[2]->backing().c_str(), 0) == 0 &&
               std::system(("losetup -c " + sticks[2]->device()).c_str()) == 0;
    }
  });
  ASSERT_TRUE(pulled);
  ASSERT_EQ(outcomes.size(), 4u);
  // Writing past the end of a block device gives ENOSPC, and with a size of 0 every offset is past
  // the end.
  const std::string failed = "No space left on device: " + sticks[2]->device();
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].drive.device, sticks[i]->device());
    EXPECT_EQ(ended[i], 1);
    if (i == 2) {
      EXPECT_FALSE(outcomes[i].result.has_value());
      EXPECT_EQ(failure_of(outcomes[i]), failed);
      // The last report still being a copying one shows that the failed drive never went on to its
      // read-back.
      EXPECT_EQ(last[i].phase, Phase::copying);
      continue;
    }
    ASSERT_TRUE(outcomes[i].result.has_value()) << failure_of(outcomes[i]);
    EXPECT_TRUE(outcomes[i].result->passed);
    EXPECT_EQ(outcomes[i].result->line, line(i));
    EXPECT_EQ(head_of(sticks[i]->backing(), bytes.size()), bytes);
    EXPECT_EQ(last[i].phase, Phase::verifying);
    EXPECT_EQ(last[i].done, static_cast<std::int64_t>(bytes.size()));
  }
  // One record a drive, each as the drive ended.
  EXPECT_EQ(sorted(records_of(*db, id)),
            sorted({sticks[0]->device() + " PASS ", sticks[1]->device() + " PASS ",
                    sticks[2]->device() + " error " + failed, sticks[3]->device() + " PASS "}));
  // Each drive opened once to write and once, afresh, to read back; the
  // pulled one never read back.
  EXPECT_EQ(drives.write_opens, 4);
  EXPECT_EQ(drives.read_opens, 3);
}

TEST_F(MultiDriveWriteTest, AByteChangedOnOneDriveBeforeItsReadBackFailsThatOneOnly) {
  bool changed = false;
  const std::vector<DriveWriteOutcome> outcomes = write([&](std::size_t drive, const Progress& p) {
    // The first verifying report, with nothing read yet, is the moment to do the damage: the copy
    // is over and can't overwrite the changed byte, and the read-back has yet to reach it.
    if (drive == 1 && p.phase == Phase::verifying && p.done == 0 && !changed) {
      const int fd = ::open(sticks[1]->backing().c_str(), O_WRONLY | O_CLOEXEC);
      // Inverting all bits gives a different byte whatever the pattern holds there, for example
      // 0x0F becomes 0xF0.
      const char flipped = static_cast<char>(~bytes[5 * MiB]);
      changed = fd >= 0 && ::pwrite(fd, &flipped, 1, 5 * MiB) == 1 && ::fsync(fd) == 0;
      if (fd >= 0)
        ::close(fd);
    }
  });
  ASSERT_TRUE(changed);
  std::string damaged = bytes;
  // The same change made in memory gives the digest the read-back must report. It covers the
  // length of the image, not the whole 32 MiB stick.
  damaged[5 * MiB] = static_cast<char>(~bytes[5 * MiB]);
  Sha256 expected, got;
  expected.update(bytes.data(), bytes.size());
  got.update(damaged.data(), damaged.size());
  const std::string mismatch = "Read-back mismatch on " + sticks[1]->device() + ": expected " +
                               expected.hex_digest() + ", got " + got.hex_digest();
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // A mismatch is a finished write with `passed` false, not a failure, so drive 1 has a result
    // as well.
    ASSERT_TRUE(outcomes[i].result.has_value()) << failure_of(outcomes[i]);
    EXPECT_EQ(outcomes[i].result->passed, i != 1);
    EXPECT_EQ(outcomes[i].result->line, i == 1 ? mismatch : line(i));
  }
  EXPECT_EQ(sorted(records_of(*db, id)),
            sorted({sticks[0]->device() + " PASS ", sticks[1]->device() + " FAIL " + mismatch,
                    sticks[2]->device() + " PASS ", sticks[3]->device() + " PASS "}));
}

TEST_F(MultiDriveWriteTest, ACancelStopsEveryDriveAndEachIsRecordedCancelled) {
  CancelSource cancel;
  const std::vector<DriveWriteOutcome> outcomes = write(
      [&](std::size_t, const Progress& p) {
        // The first drive to reach 4 MiB cancels the one token that all four share. Later reports
        // may call cancel again, which changes nothing.
        if (p.phase == Phase::copying && p.done >= 4 * MiB)
          cancel.cancel();
      },
      cancel.token());
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(outcomes[i].result.has_value());
    EXPECT_EQ(failure_of(outcomes[i]), "cancelled: The drive holds a partial image");
    EXPECT_EQ(last[i].phase, Phase::copying);
    // Cancelling at 4 MiB leaves about 20 MiB to go, so no drive should have reached the full
    // length.
    EXPECT_LT(last[i].done, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(ended[i], 1);
  }
  EXPECT_EQ(drives.read_opens, 0);
  EXPECT_EQ(sorted(records_of(*db, id)),
            sorted({sticks[0]->device() + " cancelled ", sticks[1]->device() + " cancelled ",
                    sticks[2]->device() + " cancelled ", sticks[3]->device() + " cancelled "}));
}

TEST_F(MultiDriveWriteTest, ADriveThatChangedSinceThePlanIsLeftAloneAndTheOthersWritten) {
  // The plans must be made before the serial changes, since they hold the drive as it was chosen.
  std::vector<WritePlan> planned = plans();
  // Another stick of the same size in drive 3's place: another serial.
  drives.present(sticks[3]->device(), "SER-OTHER");
  const std::vector<DriveWriteOutcome> outcomes =
      write_to_drives(*db, drives, planned, {}, {}, {}, FileOps());
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(outcomes[i].result.has_value()) << failure_of(outcomes[i]);
    EXPECT_EQ(outcomes[i].result->line, line(i));
  }
  EXPECT_EQ(failure_of(outcomes[3]),
            "The drive changed since it was chosen: " + sticks[3]->device());
  // The backing file still reads as zeros over the length of the image, so not even a first block
  // was written.
  EXPECT_EQ(head_of(sticks[3]->backing(), bytes.size()), std::string(bytes.size(), '\0'));
  // Written drives only are recorded; the one left was never opened.
  EXPECT_EQ(records_of(*db, id).size(), 3u);
  EXPECT_EQ(drives.write_opens, 3);
}

}  // namespace
}  // namespace kestrum::engine_test
