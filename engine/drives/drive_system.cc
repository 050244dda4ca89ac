/*
 * Picks the way drives are reached: a caller's source comes first, then UDisks2, then udev. An
 * exception from the source passes through and does not lead to the fallback.
 */
#include "engine/drives/drive_system.h"

#include "engine/drives/udev_drives.h"
#include "engine/drives/udisks_drives.h"

namespace kestrum {

KestrumError drive_in_use(const std::string& device) {
  return KestrumError("Drive is in use: " + device, ErrorKind::busy);
}

std::shared_ptr<DriveSystem> system_drives() {
  if (auto udisks = connect_udisks())
    return udisks;
  return std::make_shared<UdevDrives>();
}

std::shared_ptr<DriveSystem> connect_drives(const DriveSource& source) {
  std::shared_ptr<DriveSystem> made = source ? source() : nullptr;
  return made ? made : system_drives();
}

}  // namespace kestrum
