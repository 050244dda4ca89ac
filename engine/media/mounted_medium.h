#pragma once

#include <optional>
#include <string>

#include "index/media_table.h"

#include "engine/engine_records.h"

namespace kestrum {

// Reads the file system mounted at `mount_point` (its UUID, label and type by
// libblkid, sizes by statvfs, the drive's model and serial from sysfs). Throws
// KestrumError("Nothing is mounted at {path}") when no file system from a
// block device is mounted there, and ("Cannot read the file system on
// {device}: {reason}") when it has no UUID. Any thread.
MountedMedium probe_mount(const std::string& mount_point);

// Where the file system with `uuid` is mounted now, looking only at mounts of
// removable, USB and loop devices; nullopt when it is not mounted. Any thread.
std::optional<MountedMedium> find_mounted(const std::string& uuid);

// The free and total bytes of the file system at `mount_point` into `medium`.
// Throws KestrumError with the system's message.
void read_sizes(const std::string& mount_point, MediumRecord& medium);

}  // namespace kestrum
