#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/drives/drive_system.h"
#include "engine/drives/udev_drives.h"

// A drive system that shows only the loop devices a test attached, each as a
// removable USB stick unless the test says otherwise, and refuses to open
// any other device: tests never reach a drive of the machine.
namespace quillfen_test {

class PresentedDrives : public kestrum::DriveSystem {
 public:
  // Changes a presented drive before it is listed.
  using Adjust = std::function<void(kestrum::Drive&)>;

  // Presents `device` (a loop device the test attached) as a removable USB
  // drive "Quillfen TestStick" with the serial given, then `adjust`.
  void present(const std::string& device, const std::string& serial, Adjust adjust = {}) {
    _presented[device] = {serial, std::move(adjust)};
  }

  std::vector<kestrum::Drive> list() override {
    std::vector<kestrum::Drive> shown;
    for (kestrum::Drive& drive : _system.list()) {
      const auto found = _presented.find(drive.device);
      if (found == _presented.end())
        continue;
      drive.removable = true;
      drive.bus = "usb";
      drive.vendor = "Quillfen";
      drive.model = "TestStick";
      drive.serial = found->second.serial;
      if (found->second.adjust)
        found->second.adjust(drive);
      shown.push_back(std::move(drive));
    }
    return shown;
  }

  void unmount(const kestrum::Drive& drive) override {
    require_ours(drive);
    _system.unmount(drive);
  }
  kestrum::UniqueFd open_for_writing(const kestrum::Drive& drive) override {
    require_ours(drive);
    ++write_opens;
    return _system.open_for_writing(drive);
  }
  kestrum::UniqueFd open_for_reading(const kestrum::Drive& drive) override {
    require_ours(drive);
    ++read_opens;
    return _system.open_for_reading(drive);
  }

  int write_opens = 0;
  int read_opens = 0;

 private:
  void require_ours(const kestrum::Drive& drive) const {
    if (!_presented.contains(drive.device))
      throw std::logic_error("a test reached a device it did not attach: " + drive.device);
  }

  struct Presented {
    std::string serial;
    Adjust adjust;
  };
  kestrum::UdevDrives _system;
  std::map<std::string, Presented> _presented;
};

// A drive source whose every connection is `drives` itself, which the test
// keeps alive for as long as the archive it is given to.
inline kestrum::DriveSource source_of(PresentedDrives& drives) {
  return
      [&drives] { return std::shared_ptr<kestrum::DriveSystem>(std::shared_ptr<void>(), &drives); };
}

}  // namespace quillfen_test
