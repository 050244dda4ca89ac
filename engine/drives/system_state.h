#pragma once

#include <sys/types.h>

#include <optional>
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
  std::vector<dev_t> swaps;             // block devices in use as swap
  std::optional<dev_t> archive_device;  // the device the archive root lives on
};

// Reads /proc/self/mountinfo, /proc/swaps and the device of `archive_root`
// (nothing for it when the root cannot be looked up). A file that cannot be
// read leaves its part empty. Any thread.
SystemState read_system_state(const std::string& archive_root);

// The mount table in the text of /proc/self/mountinfo; lines it cannot read
// are skipped. Any thread.
std::vector<MountEntry> parse_mountinfo(const std::string& text);

}  // namespace kestrum
