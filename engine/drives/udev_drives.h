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
  // open(2) of the device itself, as DriveSystem says: the block device is
  // reached directly, never through the file-system seam.
  UniqueFd open_for_writing(const Drive& drive) override;
  UniqueFd open_for_reading(const Drive& drive) override;
};

}  // namespace kestrum
