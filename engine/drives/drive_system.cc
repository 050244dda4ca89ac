#include "engine/drives/drive_system.h"

#include "engine/drives/udev_drives.h"
#include "engine/drives/udisks_drives.h"

namespace kestrum {

KestrumError drive_in_use(const std::string& device) {
  return KestrumError("Drive is in use: " + device, ErrorKind::busy);
}

std::unique_ptr<DriveSystem> make_drive_system() {
  if (auto udisks = connect_udisks())
    return udisks;
  return std::make_unique<UdevDrives>();
}

}  // namespace kestrum
