#pragma once

#include <optional>
#include <string>

#include "index/media_table.h"

#include "engine/engine_records.h"

namespace kestrum {

// Reads the file system mounted at `mount_point` (its UUID, label and type by
// libblkid, sizes by statvfs, the drive's model and serial from sysfs). Throws
// KestrumError("Nothing is mounted at {path}") when no file system is
// mounted there, ("Not a removable medium: {path}") when
// what is mounted there is not on a removable, USB or loop device (the
// system's root included), and ("Cannot read the file system on {device}:
// {reason}") when it has no UUID. Any thread.
MountedMedium probe_mount(const std::string& mount_point);

// Where the file system with the UUID of the registered `medium` is mounted
// now, looking only at mounts of removable, USB and loop devices; nullopt
// when it is not mounted. Throws KestrumError("Two mounted file systems carry
// the UUID of {name}: {devices}") when more than one device (a copy of the
// stick, say) carries it, since either could be taken for the other. Any
// thread.
std::optional<MountedMedium> find_mounted(const MediumRecord& medium);

// True when the open `fd` lies on the mount of `mounted` itself, at its
// mount point and from its device: not on whatever is left at that path once
// the medium was unmounted. Any thread.
bool lies_on(int fd, const MountedMedium& mounted);

// The free and total bytes of the file system at `mount_point` into `medium`.
// Throws KestrumError with the system's message.
void read_sizes(const std::string& mount_point, MediumRecord& medium);

}  // namespace kestrum
