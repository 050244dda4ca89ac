// Which archived image a loop device presented as a USB stick holds: one
// pass over the drive, candidates dropped by their first MiB, the last write
// to the drive tried first, and the check recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/detail_text/item_state_lines.h"
#include "engine/drives/drive_check.h"
#include "engine/drives/drive_text.h"
#include "index/identity_table.h"
#include "index/sqlite.h"
#include "index/write_table.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/loop_device.h"
#include "tests/support/presented_drives.h"
#include "tests/support/private_mounts.h"

namespace kestrum::engine_test {
namespace {

using quillfen_test::LoopDevice;
using quillfen_test::Mount;
using quillfen_test::PresentedDrives;

// Puts `bytes` at the start of the loop device's backing file, as a write
// onto the stick would leave them.
void put_on(const LoopDevice& stick, const std::string& bytes) {
  const int fd = ::open(stick.backing().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

std::int64_t sectors(std::int64_t bytes) {
  return (bytes + 511) / 512 * 512;
}

// Five archived images of different sizes and contents, each identified at
// ingest with the digest of its first MiB.
class DriveCheckTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const std::vector<std::size_t> sizes = {3 * MiB + 17, 5 * MiB + 100, 700 * 1024, 2 * MiB,
                                            6 * MiB + 3};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      images.push_back(pattern_bytes(sizes[i], static_cast<std::uint32_t>(20 + i)));
      ids.push_back(
          engine().ingest_file(source("image" + std::to_string(i + 1) + ".iso", images.back())));
      const auto identity = get_identity(*db, ids.back());
      ASSERT_TRUE(identity && identity->head_sha256) << "no digest of the first MiB kept";
    }
  }

  DriveCheckResult check(const LoopDevice& stick) {
    return check_drive(*db, drives, stick.device(), {}, {});
  }

 public:  // for the tables of cases
  std::vector<std::string> images;
  std::vector<std::int64_t> ids;
  PresentedDrives drives;
};

TEST_F(DriveCheckTest, SaysWhichImageADriveHoldsReadingNoFurtherThanNeeded) {
  struct Case {
    const char* what;
    std::int64_t drive_size;
    std::function<std::string(const DriveCheckTest&)> content;
    int item;  // 1-based; 0 when none is held
    // How much is read at most: the image held, or every candidate sharing
    // the first MiB (none here), or the first MiB alone.
    std::int64_t read_at_most;
  };
  const std::vector<Case> cases = {
      {"item 2 of five", 8 * MiB, [](const DriveCheckTest& t) { return t.images[1]; }, 2,
       sectors(5 * MiB + 100)},
      {"a prefix of item 5 only", 8 * MiB,
       [](const DriveCheckTest& t) { return t.images[4].substr(0, 4 * MiB); }, 0, 6 * MiB + 512},
      {"an image the archive does not know", 8 * MiB,
       [](const DriveCheckTest&) { return pattern_bytes(5 * MiB, 99); }, 0, MiB},
      {"a drive larger than every image, holding item 5", 64 * MiB,
       [](const DriveCheckTest& t) { return t.images[4]; }, 5, sectors(6 * MiB + 3)},
      {"item 3, shorter than a MiB", 8 * MiB, [](const DriveCheckTest& t) { return t.images[2]; },
       3, MiB},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopDevice stick(dir / ("stick" + std::to_string(++n) + ".img"), c.drive_size);
    REQUIRE_LOOP_DEVICE(stick);
    drives.present(stick.device(), "CHK-" + std::to_string(n));
    put_on(stick, c.content(*this));
    const DriveCheckResult result = check(stick);
    if (c.item > 0) {
      EXPECT_EQ(result.item_id, ids[c.item - 1]);
      EXPECT_EQ(result.line, stick.device() + " holds item " + std::to_string(ids[c.item - 1]) +
                                 " image" + std::to_string(c.item) + ".iso: PASS");
    } else {
      EXPECT_FALSE(result.item_id.has_value());
      EXPECT_EQ(result.line, stick.device() + " holds none of the archived images");
    }
    EXPECT_GT(result.bytes_read, 0);
    EXPECT_LE(result.bytes_read, c.read_at_most);
    EXPECT_EQ(drives.write_opens, 0);
  }
}

TEST_F(DriveCheckTest, TheCheckIsRecordedAndShownInTheDetails) {
  LoopDevice stick(dir / "stick.img", 8 * MiB);
  REQUIRE_LOOP_DEVICE(stick);
  drives.present(stick.device(), "CHK-S");
  put_on(stick, images[1]);
  EXPECT_EQ(last_check(*db, ids[1]), std::nullopt);
  const std::string before = read_detail_text(*db, item(ids[1]), {});
  EXPECT_EQ(before.find("Last Checked:"), std::string::npos) << before;

  check(stick);
  const auto last = last_check(*db, ids[1]);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->result, "PASS");
  EXPECT_EQ(last->device, stick.device());
  EXPECT_EQ(last->serial, "CHK-S");
  EXPECT_EQ(last->bytes_read, sectors(5 * MiB + 100));
  const std::string line =
      "Last Checked: " + last->checked_at + " on Quillfen TestStick [CHK-S] (PASS)";
  EXPECT_EQ(last_checked_line(last), line);
  const std::string text = read_detail_text(*db, item(ids[1]), {});
  EXPECT_NE(text.find("\nLast Written: never\n" + line + "\nOn Media: none\n"), std::string::npos)
      << text;

  // A check that finds nothing is recorded too, for no item.
  put_on(stick, std::string(6 * MiB, 'x'));
  check(stick);
  EXPECT_EQ(last_check(*db, ids[1])->checked_at, last->checked_at);
  {
    sqlite::Connection raw(db->db_path);
    sqlite::Statement none(raw,
                           "SELECT COUNT(*) FROM kestrum_checks WHERE kestrum_item_id IS NULL AND "
                           "result = 'none'");
    ASSERT_TRUE(none.step());
    EXPECT_EQ(none.int64_column(0), 1);
  }
  // Removing the item takes its checks.
  ASSERT_TRUE(db->remove_item(ids[1]));
  EXPECT_EQ(last_check(*db, ids[1]), std::nullopt);
}

TEST_F(DriveCheckTest, TheDrivesLastWriteIsTriedFirstElseTheLongestMatchCounts) {
  // Item 7's image is item 6's and then more: the two share their first MiB,
  // and a drive holding item 7 holds item 6 too.
  const std::string shorter = pattern_bytes(2 * MiB + 5, 77);
  const std::string longer = shorter + pattern_bytes(20 * MiB, 78);
  const std::int64_t six = engine().ingest_file(source("six.iso", shorter));
  const std::int64_t seven = engine().ingest_file(source("seven.iso", longer));
  LoopDevice stick(dir / "stick.img", 32 * MiB);
  REQUIRE_LOOP_DEVICE(stick);
  drives.present(stick.device(), "CHK-L");
  put_on(stick, longer);

  const DriveCheckResult longest = check(stick);
  EXPECT_EQ(longest.item_id, seven);
  EXPECT_EQ(longest.bytes_read, sectors(static_cast<std::int64_t>(longer.size())));

  // The stick's last recorded write was of item 6: it is tried first and
  // the pass ends at its length.
  record_write(*db, WriteRecord{six, stick.device(), "Quillfen TestStick", "CHK-L", 32 * MiB,
                                "2026-01-01T00:00:00Z", "2026-01-01T00:01:00Z", "PASS", ""});
  const DriveCheckResult first = check(stick);
  EXPECT_EQ(first.item_id, six);
  EXPECT_LT(first.bytes_read, static_cast<std::int64_t>(longer.size()));
}

TEST_F(DriveCheckTest, AMountedDriveIsReadAsItIsAndNeverOpenedForWriting) {
  if (!quillfen_test::enter_private_mounts())
    GTEST_SKIP() << "no private mount namespace";
  // An archived image that is a file system, written onto a stick that is
  // then mounted (read-only, so that mounting changes no byte of it) at a
  // place of the system, where a write would refuse it.
  LoopDevice maker(dir / "fs.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(maker);
  ASSERT_TRUE(quillfen_test::make_ext4(maker.device()));
  const std::string fs_image = read_file(maker.backing());
  const std::int64_t id = engine().ingest_file(source("fs.iso", fs_image));
  LoopDevice stick(dir / "stick.img", 8 * MiB);
  REQUIRE_LOOP_DEVICE(stick);
  put_on(stick, fs_image);
  drives.present(stick.device(), "CHK-M");
  ASSERT_EQ(std::system(("mkdir -p " + dir / "srv" + " && mount -o ro,noload " + stick.device() +
                         " " + dir / "srv")
                            .c_str()),
            0);
  const DriveCheckResult result = check(stick);
  EXPECT_EQ(result.item_id, id);
  EXPECT_NE(read_file("/proc/self/mountinfo").find(" " + dir / "srv" + " "), std::string::npos);
  EXPECT_EQ(drives.write_opens, 0);
  EXPECT_EQ(drives.read_opens, 1);
  ::umount2((dir / "srv").c_str(), MNT_DETACH);
}

TEST_F(DriveCheckTest, WhatCannotBeCheckedIsRefused) {
  LoopDevice stick(dir / "stick.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(stick);
  const std::string regular = source("plain.img", std::string(4096, 'x'));
  struct Case {
    const char* what;
    std::string target;
    PresentedDrives::Adjust adjust;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a regular file", regular, {}, "Not a block device: " + regular},
      {"not removable", stick.device(),
       [](Drive& d) {
         d.removable = false;
         d.bus = "ata";
       },
       "Not a removable drive: " + stick.device()},
      {"no media", stick.device(), [](Drive& d) { d.has_media = false; },
       "No media in drive: " + stick.device()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PresentedDrives presented;
    presented.present(stick.device(), "CHK-R", c.adjust);
    std::string message = "(no failure)";
    try {
      check_drive(*db, presented, c.target, {}, {});
    } catch (const KestrumError& error) {
      message = error.what();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(presented.read_opens, 0);
  }
}

}  // namespace
}  // namespace kestrum::engine_test
