// The UDisks2 path against a stand-in service on a private bus that hands out
// a loop device's descriptor, as UDisks2 does after authorisation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "engine/drives/drive_writer.h"
#include "engine/drives/udisks_drives.h"
#include "tests/engine/drives/fake_text_agent.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/loop_device.h"
#include "tests/support/mock_udisks_bus.h"

namespace kestrum::engine_test {
namespace {

using quillfen_test::LoopDevice;

class UdisksTest : public EngineTest {
 protected:
  bool start_bus() { return mock.start_bus(); }
  bool start_service(const std::string& device) {
    return mock.start_service(MOCK_UDISKS, device, "MOCK-7");
  }

  quillfen_test::MockUdisksBus mock{dir.path()};
  const std::string address = mock.address();
};

TEST(UdisksBusyTest, ADeviceInUseIsToldByTheErrorNameOrTheErrnoOfAFailedOpen) {
  struct Case {
    const char* name;
    const char* message;
    bool busy;
  };
  const Case cases[] = {
      {"org.freedesktop.UDisks2.Error.DeviceBusy",
       "Error unmounting /dev/loop-test0p1: target is busy", true},
      {"System.Error.EBUSY", "held", true},
      {"org.freedesktop.UDisks2.Error.Failed",
       "Error opening device /dev/loop-test0: Device or resource busy", true},
      {"org.freedesktop.UDisks2.Error.Failed",
       "Error opening device /dev/loop-test0: Permission denied", false},
      // A device whose name says "busy" is no device in use.
      {"org.freedesktop.UDisks2.Error.Failed",
       "Error opening device /dev/disk/by-label/Busy: No such file or directory", false},
      {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", "Not authorized: Busy", false},
      {"org.freedesktop.UDisks2.Error.Failed", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.message ? c.message : "(no message)"));
    EXPECT_EQ(udisks_says_busy(c.name, c.message), c.busy);
  }
}

TEST_F(UdisksTest, WithoutTheServiceThereIsNoUdisks) {
  EXPECT_EQ(connect_udisks("unix:path=" + dir / "no-bus"), nullptr);
  ASSERT_TRUE(start_bus()) << read_file(mock.bus_log());
  EXPECT_EQ(connect_udisks(address), nullptr);
}

TEST_F(UdisksTest, DrivesAreListedUnmountedOpenedAndWrittenThroughTheService) {
  LoopDevice loop(dir / "stick.img", 8 * MiB);
  REQUIRE_LOOP_DEVICE(loop);
  ASSERT_TRUE(start_bus()) << read_file(mock.bus_log());
  ASSERT_TRUE(start_service(loop.device())) << read_file(mock.errors());
  // A stand-in text agent that logs beside the service's calls.
  const std::string agent_path = dir / "pkttyagent";
  write_fake_text_agent(agent_path, dir / "calls.log");
  std::unique_ptr<DriveSystem> drives =
      connect_udisks(address, [agent_path] { return TextAgent::start(agent_path); });
  ASSERT_NE(drives, nullptr);

  // The loop device without a drive is no drive.
  const std::vector<Drive> listed = drives->list();
  ASSERT_EQ(listed.size(), 1u);
  const Drive& drive = listed[0];
  EXPECT_EQ(drive.device, loop.device());
  EXPECT_EQ(drive.number, loop.number());
  EXPECT_EQ(drive.size, 8 * MiB);
  EXPECT_EQ(drive_model(drive), "Mock Stick");
  EXPECT_EQ(drive.serial, "MOCK-7");
  EXPECT_TRUE(drive.removable);
  EXPECT_EQ(drive.bus, "usb");
  EXPECT_TRUE(drive.has_media);
  ASSERT_EQ(drive.partitions.size(), 1u);
  EXPECT_EQ(drive.partitions[0].device, loop.device() + "p1");
  EXPECT_EQ(drive.partitions[0].label, "MOCKDATA");
  EXPECT_EQ(drive.partitions[0].mount_points, std::vector<std::string>{"/media/mock/MOCKDATA"});

  const std::string bytes = pattern_bytes(3 * MiB + 5, 9);
  const std::int64_t id = engine().ingest_file(source("a.iso", bytes));
  const WritePlan plan = plan_drive_write(*db, *drives, SystemState{}, id, loop.device());
  const DriveWriteResult result = write_to_drive(*db, *drives, plan, {}, {}, {}, FileOps());
  EXPECT_TRUE(result.passed) << result.line;
  EXPECT_EQ(read_file(loop.backing()).substr(0, bytes.size()), bytes);
  // The mounted partition goes first; one descriptor to write, a fresh one to
  // read back; the text agent runs around each call that may ask.
  const std::string registered = "agent registered\n";
  const std::string stopped = "agent stopped\n";
  EXPECT_EQ(read_file(dir / "calls.log"),
            registered + "Unmount /org/freedesktop/UDisks2/block_devices/" +
                loop.device().substr(5) + "p1\n" + stopped + registered + "OpenDevice rw " +
                std::to_string(O_EXCL | O_DIRECT | O_SYNC) + "\n" + stopped + registered +
                "OpenDevice r " + std::to_string(O_DIRECT) + "\n" + stopped);

  // A device another holder has is refused by the service and reported as in use.
  const int holder = ::open(loop.device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  EXPECT_THROW(
      {
        try {
          drives->open_for_writing(drive);
        } catch (const KestrumError& error) {
          EXPECT_EQ(std::string(error.what()), "Drive is in use: " + loop.device());
          EXPECT_EQ(error.kind(), ErrorKind::busy);
          throw;
        }
      },
      KestrumError);
  ::close(holder);
}

}  // namespace
}  // namespace kestrum::engine_test
