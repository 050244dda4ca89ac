// Writing items onto loop devices presented as USB sticks, reading them back,
// and what is refused before the first byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/rules.h"
#include "archive/sha256.h"
#include "engine/detail_text/item_state_lines.h"
#include "engine/drives/drive_text.h"
#include "engine/drives/drive_writer.h"
#include "index/write_table.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/loop_device.h"
#include "tests/support/presented_drives.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_files.h"

namespace kestrum::engine_test {
namespace {

using quillfen_test::LoopDevice;
using quillfen_test::Mount;
using quillfen_test::PresentedDrives;

// The first `size` bytes of the file or device at `path`.
std::string readable_head_of(const std::string& path, std::size_t size) {
  // Some tests expect the contents to differ from an image, and a file that could not be read
  // might differ too, so an unreadable path is reported here by name.
  EXPECT_EQ(::access(path.c_str(), R_OK), 0) << path;
  return quillfen_test::head_of(path, size);
}

std::string sha256_hex(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex_digest();
}

// Turns a refusal into text that can be compared. A run that throws nothing gives "(no failure)",
// which matches no expected message, so a missing refusal fails the comparison; something thrown
// that is not a std::exception passes through.
std::string message_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

// Plans and writes in one step against an empty system state; tests that need something to happen
// between the two call plan_drive_write and write_to_drive themselves.
class DriveWriteTest : public EngineTest {
 protected:
  // A write of item `id` onto `loop`, as the front ends run it.
  DriveWriteResult write(std::int64_t id, const LoopDevice& loop, const ProgressFn& progress = {},
                         const CancelToken& stop = {}) {
    // A drive that is refused throws here, before write_to_drive is reached. The {} passed below
    // is the place where a later test gives a function returning the system state.
    const WritePlan plan = plan_drive_write(*db, drives, SystemState{}, id, loop.device());
    return write_to_drive(*db, drives, plan, {}, progress, stop, FileOps());
  }

  // Counts opens over the whole test, so two writes in one test add up; googletest builds a new
  // fixture, and with it new counts, for each test.
  PresentedDrives drives;
};

TEST_F(DriveWriteTest, WholeAndSplitItemsAreWrittenReadBackAndRecorded) {
  LoopDevice loop(dir / "stick.img", 16 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  drives.present(loop.device(), "SER-1");
  // Odd sizes, so that the last block is padded and parts end mid-block.
  const std::string whole_bytes = pattern_bytes(5 * MiB + 333, 1);
  const std::string split_bytes = pattern_bytes(3 * MiB + 77, 2);
  const std::int64_t whole = engine().ingest_file(source("whole.iso", whole_bytes));
  const std::int64_t split =
      engine(MiB).ingest_file(source("split.iso", split_bytes), std::nullopt, 1);
  // Without this the second case could pass on an item stored whole and say nothing about joining
  // parts.
  ASSERT_EQ(item(split).storage_mode, "split");

  struct Case {
    std::int64_t id;
    std::string name;
    std::string bytes;
  };
  // Both items go to the same stick, the shorter one over the start of the longer, so contents are
  // compared only up to the length of the image just written.
  for (const Case& c :
       {Case{whole, "whole.iso", whole_bytes}, Case{split, "split.iso", split_bytes}}) {
    SCOPED_TRACE(c.name);
    std::vector<Progress> reports;
    const DriveWriteResult result =
        write(c.id, loop, [&reports](const Progress& p) { reports.push_back(p); });
    EXPECT_TRUE(result.passed);
    EXPECT_EQ(result.line, "Wrote " + c.name + " to " + loop.device() + " and read it back: PASS");
    // The digest is of the image alone: padding after the last byte, at 5 MiB + 333 in the first
    // case, would change it if it were counted.
    EXPECT_EQ(result.got, sha256_hex(c.bytes));
    EXPECT_EQ(readable_head_of(loop.backing(), c.bytes.size()), c.bytes);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, Phase::verifying);
    // Progress ends at the image's own length, 5243213 bytes for the first case, and not at the
    // padded length.
    EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(c.bytes.size()));

    const auto last = last_write(*db, c.id);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->result, "PASS");
    EXPECT_EQ(last->device, loop.device());
    EXPECT_EQ(last->model, "Quillfen TestStick");
    EXPECT_EQ(last->size, 16 * MiB);
    EXPECT_EQ(last_written_line(last),
              "Last Written: " + last->finished_at + " to Quillfen TestStick [SER-1] (PASS)");
    const std::string text = read_detail_text(*db, item(c.id), db->get_parts(c.id));
    EXPECT_NE(text.find("\n" + last_written_line(last) +
                        "\nOn Media: none\nLast Started: never\nSystem: "),
              std::string::npos)
        << text;
  }
  // Two attempts, two fresh descriptors each: one to write, one to read back.
  EXPECT_EQ(drives.write_opens, 2);
  EXPECT_EQ(drives.read_opens, 2);
}

TEST_F(DriveWriteTest, AnItemNeverWrittenSaysSo) {
  const std::int64_t id = engine().ingest_file(source("a.iso", "abc"));
  EXPECT_EQ(last_written_line(last_write(*db, id)), "Last Written: never");
  EXPECT_TRUE(
      read_detail_text(*db, item(id), {})
          .ends_with(
              "\nLast Written: never\nOn Media: none\nLast Started: never\nSystem: unknown (not an "
              "ISO 9660 or UDF "
              "image)\nStarts: no El Torito boot entry; not from a stick (no partition table)"));
}

// The progress callback serves as the hook: the report of phase verifying with 0 bytes done
// arrives after the copy and before the read-back has passed offset 1 MiB, so the byte changed
// there is seen by the reading and not overwritten by the writing.
TEST_F(DriveWriteTest, AByteChangedBeforeTheReadBackIsAFailure) {
  LoopDevice loop(dir / "stick.img", 8 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  drives.present(loop.device(), "SER-2");
  const std::string bytes = pattern_bytes(2 * MiB, 3);
  const std::int64_t id = engine().ingest_file(source("a.iso", bytes));
  // When the read-back begins, one byte on the stick changes under it.
  bool changed = false;
  const DriveWriteResult result = write(id, loop, [&](const Progress& p) {
    if (p.phase == Phase::verifying && p.done == 0 && !changed) {
      const int fd = ::open(loop.backing().c_str(), O_WRONLY | O_CLOEXEC);
      // The complement differs from the original whatever the byte is, 0x00 becoming 0xFF for
      // example, so the damage is real for any pattern.
      const char flipped = static_cast<char>(~bytes[MiB]);
      changed = fd >= 0 && ::pwrite(fd, &flipped, 1, MiB) == 1 && ::fsync(fd) == 0;
      if (fd >= 0)
        ::close(fd);
    }
  });
  // Tells a hook that never ran or could not write from a mismatch that went unnoticed.
  ASSERT_TRUE(changed);
  std::string damaged = bytes;
  damaged[MiB] = static_cast<char>(~bytes[MiB]);
  // A mismatch is returned as a result, not thrown, and the digest reported as got is that of the
  // damaged bytes, which shows it was computed from what the stick holds.
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.line, "Read-back mismatch on " + loop.device() + ": expected " +
                             sha256_hex(bytes) + ", got " + sha256_hex(damaged));
  const auto last = last_write(*db, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->result, "FAIL");
  EXPECT_EQ(last->message, result.line);
}

// Cancels from inside the progress callback once at least 4 MiB of 24 MiB are copied, leaving
// enough ahead that the writer must notice the token while copying.
TEST_F(DriveWriteTest, ACancelStopsTheWriteAndIsRecorded) {
  LoopDevice loop(dir / "stick.img", 32 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  drives.present(loop.device(), "SER-3");
  const std::int64_t id = engine().ingest_file(source("a.iso", pattern_bytes(24 * MiB, 4)));
  CancelSource cancel;
  std::int64_t last_done = 0;
  const std::string message = message_of([&] {
    write(
        id, loop,
        [&](const Progress& p) {
          last_done = p.done;
          if (p.phase == Phase::copying && p.done >= 4 * MiB)
            cancel.cancel();
        },
        cancel.token());
  });
  // Unlike a mismatch, a cancel ends in an exception, and the attempt is recorded all the same.
  EXPECT_EQ(message, "The drive holds a partial image");
  EXPECT_LT(last_done, 24 * MiB);
  EXPECT_EQ(drives.read_opens, 0);
  const auto last = last_write(*db, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->result, "cancelled");
  EXPECT_TRUE(last_written_line(last).ends_with("[SER-3] (cancelled)"));
}

TEST_F(DriveWriteTest, RefusalsComeBeforeTheFirstByte) {
  LoopDevice loop(dir / "stick.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  const dev_t number = loop.number();
  const std::string device = loop.device();
  const std::int64_t small = engine().ingest_file(source("small.iso", pattern_bytes(MiB, 5)));
  const std::int64_t large = engine().ingest_file(source("large.iso", pattern_bytes(5 * MiB, 6)));
  const std::string regular = source("plain.img", std::string(4096, 'x'));

  struct Case {
    const char* what;
    std::string target;
    std::int64_t id;
    PresentedDrives::Adjust adjust;
    SystemState state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"system drive",
       device,
       small,
       [](Drive& d) { d.system = true; },
       {},
       "Drive holds the system: " + device},
      {"not removable",
       device,
       small,
       [](Drive& d) {
         // Both fields have to change: the drive rules accept removable media on ata and a fixed
         // reader on sdio, so neither the flag nor the bus settles it alone.
         d.removable = false;
         d.bus = "ata";
       },
       {},
       "Not a removable drive: " + device},
      {"mounted root on it",
       device,
       small,
       {},
       SystemState{{{number, "/"}}, {}, {}},
       "Drive holds the system: " + device},
      {"too small",
       device,
       large,
       {},
       {},
       "Image is larger than the drive: " + human_bytes(5 * MiB) + " > " + human_bytes(4 * MiB)},
      {"a regular file", regular, small, {}, {}, "Not a block device: " + regular},
      {"missing path", dir / "nothing", small, {}, {}, "Not a block device: " + dir / "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PresentedDrives presented;
    presented.present(device, "SER-R", c.adjust);
    // The plan is thrown away; what matters is that planning itself throws, before write_to_drive
    // could open anything.
    EXPECT_EQ(message_of([&] { plan_drive_write(*db, presented, c.state, c.id, c.target); }),
              c.message);
    EXPECT_EQ(presented.write_opens, 0);
  }
  // The loop device is shared by the cases, so one look at its 4 MiB of zeros after the loop
  // covers them together.
  EXPECT_EQ(readable_head_of(loop.backing(), 4 * MiB), std::string(4 * MiB, '\0'));
  EXPECT_FALSE(last_write(*db, small).has_value());
}

TEST_F(DriveWriteTest, ADriveHeldExclusivelyElsewhereIsInUse) {
  LoopDevice loop(dir / "stick.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  drives.present(loop.device(), "SER-4");
  const std::int64_t id = engine().ingest_file(source("a.iso", pattern_bytes(MiB, 7)));
  // Another holder of the device, as a mounted file system or another writer.
  const int holder = ::open(loop.device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // O_EXCL without O_CREAT claims a block device on Linux, and a second exclusive open then fails,
  // even though this holder only reads. Planning still succeeds; the claim is met in
  // write_to_drive.
  const WritePlan plan = plan_drive_write(*db, drives, SystemState{}, id, loop.device());
  EXPECT_EQ(message_of([&] { write_to_drive(*db, drives, plan, {}, {}, {}, FileOps()); }),
            "Drive is in use: " + loop.device());
  ::close(holder);
  EXPECT_EQ(readable_head_of(loop.backing(), MiB), std::string(MiB, '\0'));
  // A write refused before it starts leaves no record, while a cancelled one does.
  EXPECT_FALSE(last_write(*db, id).has_value());
}

TEST_F(DriveWriteTest, ADriveThatChangedAfterThePlanIsNeverTouched) {
  if (!quillfen_test::enter_private_mounts())
    GTEST_SKIP() << "no private mount namespace";
  const std::string bytes = pattern_bytes(MiB, 8);
  const std::int64_t id = engine().ingest_file(source("a.iso", bytes));
  // Same 8 MiB as the sticks made below, so a swap cannot be told by size.
  const std::string other = source("other.img", std::string(8 * MiB, '\0'));
  // What happens between the question and the answer.
  struct Since {
    // References, so that a change reaches the very objects the write will use; mount is filled in
    // by one case and outlives the call that made it.
    LoopDevice& loop;
    PresentedDrives& drives;
    SystemState& state;
    std::unique_ptr<Mount>& mount;
  };
  struct Case {
    const char* what;
    // Returns false when the change could not be made, which stops the test before an unchanged
    // drive is written.
    std::function<bool(Since&)> change;
    std::function<std::string(const std::string& device)> message;
  };
  const auto changed = [](const std::string& device) {
    return "The drive changed since it was chosen: " + device;
  };
  const std::vector<Case> cases = {
      {"another stick in the same slot", [&](Since& s) { return s.loop.swap_in(other); }, changed},
      {"another serial",
       [](Since& s) {
         s.drives.present(s.loop.device(), "SER-OTHER");
         return true;
       },
       changed},
      {"a larger medium in the same slot",
       [](Since& s) {
         // Growing the file is not enough: losetup -c makes the loop device take up the new size,
         // 12 MiB in place of 8.
         return ::truncate(s.loop.backing().c_str(), 12 * MiB) == 0 &&
                std::system(("losetup -c " + s.loop.device()).c_str()) == 0;
       },
       changed},
      {"mounted at a folder of the system",
       [this](Since& s) {
         s.mount = std::make_unique<Mount>(s.loop.device(), dir / "srv", "ext4");
         return s.mount->ok();
       },
       [this](const std::string&) {
         return "Drive is mounted at " + dir / "srv" + ": unmount it first";
       }},
      {"holding the archive",
       [](Since& s) {
         s.state.archive_devices = {s.loop.number()};
         return true;
       },
       [](const std::string& device) { return "Drive holds the archive: " + device; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopDevice loop(dir / ("stick" + std::to_string(++n) + ".img"), 8 * MiB, false,
                    LoopDevice::Slot::of_its_own);
    REQUIRE_LOOP_DEVICE(loop);
    ASSERT_TRUE(quillfen_test::make_ext4(loop.device()));
    // Kept because swap_in may put another file behind the device; below, both the first file and
    // the current one are checked.
    const std::string first = loop.backing();
    PresentedDrives presented;
    presented.present(loop.device(), "SER-C");
    const WritePlan plan = plan_drive_write(*db, presented, SystemState{}, id, loop.device());
    SystemState state;
    std::unique_ptr<Mount> mount;
    Since since{loop, presented, state, mount};
    ASSERT_TRUE(c.change(since));
    EXPECT_EQ(message_of([&] {
                // The state is handed over as a function, so the archive device set after planning
                // is seen when the write asks for it.
                write_to_drive(
                    *db, presented, plan, [&state] { return state; }, {}, {}, FileOps());
              }),
              c.message(loop.device()));
    EXPECT_EQ(presented.write_opens, 0);
    EXPECT_NE(readable_head_of(first, bytes.size()), bytes);
    EXPECT_NE(readable_head_of(loop.backing(), bytes.size()), bytes);
  }
  EXPECT_FALSE(last_write(*db, id).has_value());
}

TEST_F(DriveWriteTest, AMountInARemovableMediaPlaceIsUnmountedForTheWrite) {
  if (!quillfen_test::enter_private_mounts())
    GTEST_SKIP() << "no private mount namespace";
  // /mnt of this namespace only, so that the test's folder there is its own.
  const Mount own_mnt("none", "/mnt", "tmpfs");
  ASSERT_TRUE(own_mnt.ok());
  LoopDevice loop(dir / "stick.img", 8 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  ASSERT_TRUE(quillfen_test::make_ext4(loop.device()));
  const Mount mounted(loop.device(), "/mnt/stick", "ext4");
  ASSERT_TRUE(mounted.ok());
  drives.present(loop.device(), "SER-5");
  const std::string bytes = pattern_bytes(MiB, 9);
  const std::int64_t id = engine().ingest_file(source("a.iso", bytes));
  const WritePlan plan = plan_drive_write(*db, drives, SystemState{}, id, loop.device());
  // Planning accepts the mount and notes it in the plan; /mnt/stick lies in a removable media
  // place, unlike the srv folder in the test above, which is refused.
  EXPECT_EQ(plan.drive.mount_points, std::vector<std::string>{"/mnt/stick"});
  const DriveWriteResult result = write_to_drive(*db, drives, plan, {}, {}, {}, FileOps());
  EXPECT_TRUE(result.passed) << result.line;
  EXPECT_EQ(readable_head_of(loop.backing(), bytes.size()), bytes);
  // Fields in mountinfo are separated by spaces, so the spaces around the path keep a longer path
  // from matching.
  EXPECT_EQ(read_file("/proc/self/mountinfo").find(" /mnt/stick "), std::string::npos);
}

TEST_F(DriveWriteTest, RemovingAnItemRemovesItsWriteRecords) {
  const std::int64_t id = engine().ingest_file(source("a.iso", "abc"));
  record_write(*db, WriteRecord{id, "/dev/testdrive", "M", "S", 1, "t1", "t2", "PASS", ""});
  ASSERT_TRUE(last_write(*db, id).has_value());
  ASSERT_TRUE(db->remove_item(id));
  EXPECT_FALSE(last_write(*db, id).has_value());
}

}  // namespace
}  // namespace kestrum::engine_test
