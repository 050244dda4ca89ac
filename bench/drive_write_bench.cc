// Writes an item onto a loop device with kestrum's drive writer and prints
// how long the write and the read-back took:
//
//   quillfen_drive_write_bench ROOT ID /dev/loopN
//   write_seconds=1.234 total_seconds=2.345 result=PASS
//
// `kestrum write` refuses a loop device (it is no removable drive); here
// the device is presented as a USB stick, as the tests do, and nothing else
// can be reached. Exits 1 on any failure or a read-back mismatch.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "archive/layout.h"
#include "engine/drives/drive_writer.h"
#include "engine/drives/udev_drives.h"
#include "index/kestrum_db.h"

namespace {

// The system's drives, of which only `device` is shown, as a USB stick.
class OneLoopDevice : public kestrum::UdevDrives {
 public:
  explicit OneLoopDevice(std::string device) : _device(std::move(device)) {}
  std::vector<kestrum::Drive> list() override {
    std::vector<kestrum::Drive> shown;
    for (kestrum::Drive& drive : UdevDrives::list()) {
      if (drive.device != _device)
        continue;
      drive.removable = true;
      drive.bus = "usb";
      shown.push_back(std::move(drive));
    }
    return shown;
  }
  void unmount(const kestrum::Drive&) override {}

 private:
  std::string _device;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !std::string(argv[3]).starts_with("/dev/loop")) {
    std::fprintf(stderr, "usage: quillfen_drive_write_bench ROOT ID /dev/loopN\n");
    return 2;
  }
  try {
    const kestrum::KestrumPaths paths(argv[1]);
    const kestrum::KestrumDB db(paths.db);
    OneLoopDevice drives(argv[3]);
    const kestrum::WritePlan plan =
        kestrum::plan_drive_write(db, drives, {}, std::stoll(argv[2]), argv[3]);
    const Clock::time_point start = Clock::now();
    std::optional<double> write_seconds;
    const kestrum::DriveWriteResult result =
        kestrum::write_to_drive(db, drives, plan, {},
                                [&](const kestrum::Progress& progress) {
                                  if (progress.phase == kestrum::Phase::verifying && !write_seconds)
                                    write_seconds = seconds_since(start);
                                },
                                {});
    std::printf("write_seconds=%.3f total_seconds=%.3f result=%s\n", write_seconds.value_or(0),
                seconds_since(start), result.passed ? "PASS" : "FAIL");
    return result.passed ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillfen_drive_write_bench: %s\n", error.what());
    return 1;
  }
}
