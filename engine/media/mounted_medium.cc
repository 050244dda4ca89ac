/*
 * Finds out which mounted file systems are removable media and what identifies them. The kernel's
 * mount table gives the candidates, sysfs tells whether the device behind one counts as a medium,
 * libblkid reads UUID, label and type from the file system itself, and statvfs gives the sizes.
 * One way in starts from a given mount point, the other from the UUID of a known medium; both end
 * in describe. The mount table is read afresh by each lookup, so nothing is cached.
 */
#include "engine/media/mounted_medium.h"

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "archive/errors.h"
#include "engine/engine_calls.h"
#include "engine/media/medium_files.h"

namespace kestrum {
namespace {

struct MountLine {
  std::string id;
  std::string mount_point;
  std::string root;  // the folder of the file system that is mounted there
  std::string fs_type;
  std::string source;
  unsigned major = 0;
  unsigned minor = 0;
};

// Mount points escape space, tab, newline and backslash as octal.
std::string unescape(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // \040 is octal for 32, a space; the three digits are then skipped.
    if (text[i] == '\\' && i + 3 < text.size()) {
      plain += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

std::vector<MountLine> read_mount_table() {
  std::ifstream table("/proc/self/mountinfo");
  std::vector<MountLine> mounts;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, word;
    fields >> id >> parent >> numbers >> root >> point;
    // A varying number of optional fields ends with "-": in "36 35 8:17 / /mnt/a rw shared:1 -
    // vfat /dev/sdb1 rw" the loop skips "rw" and "shared:1", and the type and source follow.
    while (fields >> word && word != "-") {
    }
    MountLine mount;
    mount.id = id;
    fields >> mount.fs_type >> mount.source;
    mount.mount_point = unescape(point);
    mount.root = unescape(root);
    mount.source = unescape(mount.source);
    if (std::sscanf(numbers.c_str(), "%u:%u", &mount.major, &mount.minor) != 2)
      continue;
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::string sysfs_text(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
    text.pop_back();
  return text;
}

std::string block_folder(unsigned major, unsigned minor) {
  return "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

// The value of a drive attribute, from the device or, for a partition, from
// the disk that holds it.
std::string drive_attribute(unsigned major, unsigned minor, const std::string& name) {
  // This path is a link into the device tree, so ".." after it is the folder above the real
  // device: for partition 8:17 that is its disk, 8:16.
  const std::string folder = block_folder(major, minor);
  std::string value = sysfs_text(folder + "/device/" + name);
  if (value.empty())
    value = sysfs_text(folder + "/../device/" + name);
  return value;
}

bool is_media_device(const MountLine& mount) {
  if (!mount.source.starts_with("/dev/"))
    return false;
  const std::string folder = block_folder(mount.major, mount.minor);
  // The error_code forms: a sysfs entry that cannot be looked at is none, not
  // a std::filesystem_error out of the engine.
  std::error_code error;
  if (std::filesystem::exists(folder + "/loop", error) ||
      sysfs_text(folder + "/removable") == "1" || sysfs_text(folder + "/../removable") == "1")
    return true;
  // A disk not flagged removable still counts when its resolved device path runs through a USB
  // bus.
  const std::string real = std::filesystem::canonical(folder, error).string();
  return !error && real.find("/usb") != std::string::npos;
}

struct ProbeFree {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};

// The text belongs to the probe, so it is copied into a string while the probe is alive; an absent
// value gives an empty string.
std::string probe_value(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  if (blkid_probe_lookup_value(probe, name, &value, nullptr) != 0 || value == nullptr)
    return {};
  return value;
}

// Fills uuid, label and fs_type from the file system's own header.
void probe_device(const std::string& device, MediumRecord& medium) {
  std::unique_ptr<struct blkid_struct_probe, ProbeFree> probe(
      blkid_new_probe_from_filename(device.c_str()));
  if (!probe)
    throw KestrumError("Cannot read the file system on " + device + ": " + std::strerror(errno));
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(),
                                    BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  // Zero is the one result that means a file system was recognised; nothing found, a conflict
  // between several and a read error are all refused.
  if (blkid_do_safeprobe(probe.get()) != 0)
    throw KestrumError("Cannot read the file system on " + device + ": no file system found");
  medium.uuid = probe_value(probe.get(), "UUID");
  medium.label = probe_value(probe.get(), "LABEL");
  medium.fs_type = probe_value(probe.get(), "TYPE");
  // find_medium recognises a medium by its UUID, so that is required, while an empty label is
  // accepted.
  if (medium.uuid.empty())
    throw KestrumError("Cannot read the file system on " + device + ": it has no UUID");
}

MountedMedium describe(const MountLine& mount) {
  MountedMedium found;
  found.mount_point = mount.mount_point;
  found.device = mount.source;
  probe_device(mount.source, found.identity);
  read_medium_sizes(mount.mount_point, found.identity);
  found.identity.model = drive_attribute(mount.major, mount.minor, "model");
  found.identity.serial = drive_attribute(mount.major, mount.minor, "serial");
  return found;
}

}  // namespace

void read_medium_sizes(const std::string& mount_point, MediumRecord& medium) {
  struct statvfs info {};
  if (::statvfs(mount_point.c_str(), &info) != 0)
    throw KestrumError("Cannot read " + mount_point + ": " + std::strerror(errno));
  // Block counts are in units of f_frsize and are widened before multiplying: 1000 blocks of 4096
  // bytes are 4096000. Free space uses f_bavail, which leaves out blocks reserved for root.
  medium.size = static_cast<std::int64_t>(info.f_blocks) * static_cast<std::int64_t>(info.f_frsize);
  medium.free = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

MountedMedium probe_medium(const std::string& mount_point) {
  std::error_code error;
  // The table holds resolved paths, so links in the given path must be resolved to match. If this
  // fails, no line is chosen and the error is that nothing is mounted there.
  const std::string path = std::filesystem::canonical(mount_point, error).string();
  const MountLine* chosen = nullptr;
  const std::vector<MountLine> mounts = read_mount_table();
  // The last mount at a path is the one on top.
  for (const MountLine& mount : mounts)
    if (!error && mount.mount_point == path)
      chosen = &mount;
  if (chosen == nullptr)
    throw KestrumError("Nothing is mounted at " + mount_point);
  // Only what can be unplugged is a medium: the system's own disks never are.
  if (!is_media_device(*chosen))
    throw KestrumError("Not a removable medium: " + mount_point);
  return describe(*chosen);
}

std::optional<MountedMedium> find_medium(const MediumRecord& medium) {
  std::set<std::pair<unsigned, unsigned>> probed;
  std::vector<const MountLine*> carriers;
  const std::vector<MountLine> mounts = read_mount_table();
  for (const MountLine& mount : mounts) {
    // A device mounted twice is probed once. The insert comes last so that a bind mount of a
    // subfolder does not mark the device before the mount of its root is met.
    if (mount.root != "/" || !is_media_device(mount) ||
        !probed.insert({mount.major, mount.minor}).second)
      continue;
    MediumRecord identity;
    try {
      probe_device(mount.source, identity);
    } catch (const KestrumError&) {
      // One unreadable medium must not stop the search for another.
      continue;
    }
    if (identity.uuid == medium.uuid)
      carriers.push_back(&mount);
  }
  if (carriers.empty())
    return std::nullopt;
  // A cloned file system carries the same UUID; picking one could mean the wrong medium, so the
  // call fails and names the devices.
  if (carriers.size() > 1) {
    std::string devices;
    for (const MountLine* mount : carriers)
      devices += (devices.empty() ? "" : ", ") + mount->source;
    throw KestrumError("Two mounted file systems carry the UUID of " + medium.name + ": " +
                       devices);
  }
  return describe(*carriers.front());
}

// After an unmount the same path leads to the folder beneath, which lies on another mount, so the
// path alone proves nothing. A descriptor whose mount has left the table gives false.
bool lies_on(int fd, const MountedMedium& mounted) {
  const std::string mount_id = mount_id_of(fd);
  for (const MountLine& mount : read_mount_table())
    if (mount.id == mount_id)
      return mount.mount_point == mounted.mount_point && mount.source == mounted.device;
  return false;
}

}  // namespace kestrum
