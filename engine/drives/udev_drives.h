#pragma once

#include <memory>
#include <vector>

#include "engine/drives/drive_system.h"

namespace kestrum {

// Drives as udev and sysfs describe them, for where UDisks2 does not run (a
// root shell, a container). Without a udev daemon the properties it would add
// (serial, file-system labels) stay empty and the bus is found from the
// device's place in sysfs. Drives are opened and unmounted directly, which
// needs root. One thread at a time.
class UdevDrives : public DriveSystem {
 public:
  std::vector<Drive> list() override;
  // Unmounts each mount point of the drive in a removable-media place with
  // umount2(2); others stay. Throws "Cannot unmount {mount point}: {reason}".
  void unmount(const Drive& drive) override;
  UniqueFd open_for_writing(const Drive& drive) override;
  UniqueFd open_for_reading(const Drive& drive) override;
};

// open(2) of `device` for writing with O_EXCL|O_DIRECT plus `extra_flags`,
// or for reading with O_DIRECT, as UdevDrives does; shared with drive systems
// that fall back to opening directly. Throw as DriveSystem says.
UniqueFd open_device_for_writing(const std::string& device, int extra_flags = 0);
UniqueFd open_device_for_reading(const std::string& device);

}  // namespace kestrum
