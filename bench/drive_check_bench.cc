// Runs kestrum's drive check on a loop device presented as a USB stick and
// prints how long it took, how much it read and what it found:
//
//   quillfen_drive_check_bench ROOT /dev/loopN
//   seconds=1.234 bytes_read=123456 line=/dev/loopN holds item 7 x.iso: PASS
//
// `kestrum drives check` refuses a loop device (it is no removable drive);
// here it is presented as one, and nothing else can be reached. Exits 1 on
// a failure or when the drive holds none of the archived images.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "engine/drives/drive_check.h"
#include "engine/drives/udev_drives.h"
#include "index/kestrum_db.h"

namespace {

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
  kestrum::UniqueFd open_for_writing(const kestrum::Drive& drive) override {
    throw kestrum::KestrumError("a check opened " + drive.device + " for writing");
  }

 private:
  std::string _device;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !std::string(argv[2]).starts_with("/dev/loop")) {
    std::fprintf(stderr, "usage: quillfen_drive_check_bench ROOT /dev/loopN\n");
    return 2;
  }
  try {
    const kestrum::KestrumPaths paths(argv[1]);
    const kestrum::KestrumDB db(paths.db);
    OneLoopDevice drives(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    const kestrum::DriveCheckResult result = kestrum::check_drive(db, drives, argv[2], {}, {});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds=%.3f bytes_read=%lld line=%s\n", seconds,
                static_cast<long long>(result.bytes_read), result.line.c_str());
    return result.item_id ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillfen_drive_check_bench: %s\n", error.what());
    return 1;
  }
}
