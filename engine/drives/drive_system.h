#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "engine/drives/drive.h"
#include "engine/engine_records.h"

namespace kestrum {

// Where drives come from and how they are reached: UDisks2 on a desktop,
// udev and sysfs where UDisks2 does not run, or whatever a test presents.
// Nothing here decides whether a drive may be written. One thread at a time
// (a front end lists on its interface thread and writes on a worker).
class DriveSystem {
 public:
  virtual ~DriveSystem() = default;

  // Every whole block device the system knows, partitions folded into their
  // drive. Throws KestrumError when they cannot be listed.
  virtual std::vector<Drive> list() = 0;

  // Unmounts the partitions of `drive` (and the drive itself) that are
  // mounted in removable-media places (is_removable_media_place); nothing
  // mounted elsewhere. Throws KestrumError naming what stayed mounted.
  virtual void unmount(const Drive& drive) = 0;

  // Opens `drive` for writing, exclusively and bypassing the page cache
  // (O_EXCL|O_DIRECT). Throws drive_in_use(device) when another holder
  // has it, or KestrumError with the reason it could not be opened.
  virtual UniqueFd open_for_writing(const Drive& drive) = 0;

  // Opens `drive` afresh for reading, bypassing the page cache (O_DIRECT).
  // Throws KestrumError with the reason it could not be opened.
  virtual UniqueFd open_for_reading(const Drive& drive) = 0;
};

// The error for a drive that another holder has open exclusively: "Drive is
// in use: {device}", of kind busy. Any thread.
KestrumError drive_in_use(const std::string& device);

// The drive system of this machine: UDisks2 when it answers on the system
// bus, else udev and sysfs. Any thread.
std::shared_ptr<DriveSystem> system_drives();

// A connection made by `source`, or system_drives() when it is null or
// makes none. Throws what `source` throws. Any thread.
std::shared_ptr<DriveSystem> connect_drives(const DriveSource& source);

}  // namespace kestrum
