#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrum {

// One mounted file system: the device number it reports and where it is.
struct MountEntry {
  dev_t number = 0;
  std::string mount_point;
};

// What the running system holds on its block devices, for deciding which
// drives must never be written.
struct SystemState {
  std::vector<MountEntry> mounts;
  std::vector<dev_t> swaps;            // block devices in use as swap
  std::vector<dev_t> archive_devices;  // the devices the archive's places live on
};

// Reads /proc/self/mountinfo, /proc/swaps and the device each of
// `archive_places` (the archive's root, its folders and its index) lives on.
// Links are followed, so a folder that is a mount point, or a link into
// another file system, counts that file system's device; a place that cannot
// be looked up adds nothing. A file that cannot be read leaves its part
// empty. Any thread.
SystemState read_system_state(const std::vector<std::string>& archive_places);

// The mount table of this process, from /proc/self/mountinfo; empty when it
// cannot be read. Any thread.
std::vector<MountEntry> read_mounts();

// The mount table in the text of /proc/self/mountinfo; lines it cannot read
// are skipped. Any thread.
std::vector<MountEntry> parse_mountinfo(const std::string& text);

}  // namespace kestrum
