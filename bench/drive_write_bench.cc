// Writes an item onto one or several loop devices with kestrum's drive
// writer and prints how long the write and the read-back took:
//
//   quillfen_drive_write_bench ROOT ID /dev/loopN [/dev/loopM ...]
//   write_seconds=1.234 total_seconds=2.345 result=PASS
//
// With several devices they are written at once from one read, and
// write_seconds is when the last of them began its read-back. `kestrum
// write` refuses a loop device (it is no removable drive); here the devices
// are presented as USB sticks, as the tests do, and nothing else can be
// reached. Exits 1 on any failure or a read-back mismatch.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "engine/drives/drive_writer.h"
#include "engine/drives/multi_drive_writer.h"
#include "engine/drives/udev_drives.h"
#include "index/kestrum_db.h"

namespace {

// The system's drives, of which only `devices` are shown, as USB sticks.
class LoopDevices : public kestrum::UdevDrives {
 public:
  explicit LoopDevices(std::vector<std::string> devices) : _devices(std::move(devices)) {}
  std::vector<kestrum::Drive> list() override {
    std::vector<kestrum::Drive> shown;
    for (kestrum::Drive& drive : UdevDrives::list()) {
      if (std::find(_devices.begin(), _devices.end(), drive.device) == _devices.end())
        continue;
      drive.removable = true;
      drive.bus = "usb";
      shown.push_back(std::move(drive));
    }
    return shown;
  }
  void unmount(const kestrum::Drive&) override {}

 private:
  std::vector<std::string> _devices;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> devices(argv + std::min(argc, 3), argv + argc);
  if (argc < 4 || !std::all_of(devices.begin(), devices.end(), [](const std::string& device) {
        return device.starts_with("/dev/loop");
      })) {
    std::fprintf(stderr, "usage: quillfen_drive_write_bench ROOT ID /dev/loopN [/dev/loopM ...]\n");
    return 2;
  }
  try {
    const kestrum::KestrumPaths paths(argv[1]);
    const kestrum::KestrumDB db(paths.db);
    LoopDevices drives(devices);
    std::vector<kestrum::WritePlan> plans;
    for (const std::string& device : devices)
      plans.push_back(kestrum::plan_drive_write(db, drives, {}, std::stoll(argv[2]), device));
    const Clock::time_point start = Clock::now();
    std::vector<bool> verifying(plans.size(), false);
    std::optional<double> write_seconds;
    const std::vector<kestrum::DriveWriteOutcome> outcomes = kestrum::write_to_drives(
        db, drives, plans, {},
        [&](std::size_t drive, const std::optional<kestrum::Progress>& progress) {
          if (!progress || progress->phase != kestrum::Phase::verifying || verifying[drive])
            return;
          verifying[drive] = true;
          if (std::all_of(verifying.begin(), verifying.end(), [](bool v) { return v; }))
            write_seconds = seconds_since(start);
        },
        {}, kestrum::FileOps());
    const double total = seconds_since(start);
    bool passed = true;
    for (const kestrum::DriveWriteOutcome& outcome : outcomes) {
      if (outcome.result && outcome.result->passed)
        continue;
      passed = false;
      if (outcome.failure) {
        try {
          std::rethrow_exception(outcome.failure);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "quillfen_drive_write_bench: %s\n", error.what());
        }
      }
    }
    std::printf("write_seconds=%.3f total_seconds=%.3f result=%s\n", write_seconds.value_or(0),
                total, passed ? "PASS" : "FAIL");
    return passed ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillfen_drive_write_bench: %s\n", error.what());
    return 1;
  }
}
