// Each condition a caller tells apart reaches it as the kind of the error,
// beside the message the user reads: a missing item, a drive another holder
// has, a drive write the rules refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/rules.h"
#include "engine/kestrum_archive.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/loop_device.h"
#include "tests/support/presented_drives.h"

namespace kestrum::engine_test {
namespace {

using quillfen_test::LoopDevice;
using quillfen_test::PresentedDrives;

class ErrorKindTest : public EngineTest {
 protected:
  PresentedDrives drives;
  // The engine, finding only the presented drives.
  KestrumArchive on_drives() {
    return engine(FAT32_LIMIT, nullptr, quillfen_test::source_of(drives));
  }
};

struct KindCase {
  std::string condition;
  std::function<void()> run;
  ErrorKind kind;
  std::string message;
};

// Runs each case and checks the kind and message of what it threw.
void expect_kinds(const std::vector<KindCase>& cases) {
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.condition);
    try {
      c.run();
      ADD_FAILURE() << "expected a failure";
    } catch (const KestrumError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST_F(ErrorKindTest, AMissingItemIsNotFoundAndNamedByEveryOperation) {
  const std::int64_t kept = engine().ingest_file(source("a.iso", pattern_bytes(MiB, 3)));
  ASSERT_TRUE(engine().remove_item(kept).size() > 0);
  const std::string gone = "Kestrum item not found: " + std::to_string(kept);
  expect_kinds({
      {"verify", [&] { engine().verify_item(kept); }, ErrorKind::not_found, gone},
      {"rebuild", [&] { engine().rebuild_item(kept, dir / "out"); }, ErrorKind::not_found, gone},
      {"prove", [&] { engine().prove(kept); }, ErrorKind::not_found, gone},
      {"identify", [&] { engine().identify(kept); }, ErrorKind::not_found, gone},
      {"plan a drive write", [&] { on_drives().plan_drive_write(kept, "/dev/null"); },
       ErrorKind::not_found, gone},
      {"an id never given", [&] { engine().verify_item(424242); }, ErrorKind::not_found,
       "Kestrum item not found: 424242"},
  });
  EXPECT_FALSE(exists(dir / "out"));
}

TEST_F(ErrorKindTest, ADriveHeldElsewhereIsBusyAndOneTheRulesRefuseIsRefused) {
  LoopDevice loop(dir / "stick.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  drives.present(loop.device(), "SER-1");
  LoopDevice small(dir / "small.img", MiB);
  REQUIRE_LOOP_DEVICE(small);
  drives.present(small.device(), "SER-2");
  const std::int64_t id = engine().ingest_file(source("a.iso", pattern_bytes(2 * MiB, 5)));
  const std::string file = source("plain.iso", "not a device");
  // Another holder of the device, as a mounted file system or another writer.
  const int holder = ::open(loop.device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  expect_kinds({
      {"held exclusively",
       [&] {
         const KestrumArchive e = on_drives();
         e.write_to_drive(e.plan_drive_write(id, loop.device()), {}, {});
       },
       ErrorKind::busy, "Drive is in use: " + loop.device()},
      {"not a block device", [&] { on_drives().plan_drive_write(id, file); }, ErrorKind::refused,
       "Not a block device: " + file},
      {"smaller than the image", [&] { on_drives().plan_drive_write(id, small.device()); },
       ErrorKind::refused,
       "Image is larger than the drive: " + human_bytes(2 * MiB) + " > " + human_bytes(MiB)},
  });
  ::close(holder);
}

}  // namespace
}  // namespace kestrum::engine_test
