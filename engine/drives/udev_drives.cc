/*
 * Lists block devices through libudev and opens or unmounts them with plain system calls. list()
 * makes one pass over the "block" subsystem, setting disks and partitions apart, then joins each
 * partition to its disk by sysfs path, so that the join does not depend on the order of the scan.
 * Mount points come last, matched by device number. Nothing is kept between calls: unmount works
 * from the mount points found when the drive was listed.
 */
#include "engine/drives/udev_drives.h"

#include <fcntl.h>
#include <libudev.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "archive/errors.h"
#include "engine/drives/drive_rules.h"
#include "engine/drives/system_state.h"

namespace kestrum {
namespace {

// SCSI optical drives (sr).
constexpr unsigned SCSI_CDROM_MAJOR = 11;

// One deleter for three handle types; each unref gives back the reference that the matching _new
// call returned.
struct UdevFree {
  void operator()(udev* handle) const { udev_unref(handle); }
  void operator()(udev_enumerate* handle) const { udev_enumerate_unref(handle); }
  void operator()(udev_device* handle) const { udev_device_unref(handle); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevFree>;

// A padded sysfs value such as "ATA     " becomes "ATA". Null, which libudev returns for a missing
// value, and a text of blanks alone both become empty, so callers need only one test.
std::string trimmed(const char* text) {
  if (!text)
    return {};
  std::string value(text);
  const auto first = value.find_first_not_of(" \t\n");
  if (first == std::string::npos)
    return {};
  return value.substr(first, value.find_last_not_of(" \t\n") - first + 1);
}

std::string property(udev_device* device, const char* name) {
  return trimmed(udev_device_get_property_value(device, name));
}

std::string attribute(udev_device* device, const char* name) {
  return trimmed(udev_device_get_sysattr_value(device, name));
}

// sysfs counts in units of 512 bytes whatever the drive's own sector size, so 2048 becomes
// 1048576. A missing attribute counts as 0.
std::int64_t size_in_bytes(udev_device* device) {
  const std::string sectors = attribute(device, "size");
  return sectors.empty() ? 0 : std::stoll(sectors) * 512;
}

// The bus a disk hangs off, from udev when its daemon ran, else from the
// devices above it in sysfs.
std::string bus_of(udev_device* device) {
  const std::string bus = property(device, "ID_BUS");
  if (!bus.empty())
    return bus;
  if (udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device"))
    return "usb";
  if (udev_device_get_parent_with_subsystem_devtype(device, "mmc", nullptr))
    return "sdio";
  return {};
}

// Fills the mount points of the drive and its partitions from the mount table.
void add_mount_points(Drive& drive, const std::vector<MountEntry>& mounts) {
  for (const MountEntry& mount : mounts) {
    // A device mounted in two places has two entries in the table and gets both mount points.
    if (mount.number == drive.number)
      drive.mount_points.push_back(mount.mount_point);
    for (DrivePartition& partition : drive.partitions) {
      if (mount.number == partition.number)
        partition.mount_points.push_back(mount.mount_point);
    }
  }
}

Drive drive_of(udev_device* device) {
  Drive drive;
  drive.device = trimmed(udev_device_get_devnode(device));
  drive.number = udev_device_get_devnum(device);
  drive.size = size_in_bytes(device);
  // The parent belongs to `device` and must not be unreferenced here. It is null when nothing
  // stands above the device.
  udev_device* hardware = udev_device_get_parent(device);
  const char* hardware_kind = hardware ? udev_device_get_subsystem(hardware) : nullptr;
  const std::string kind = hardware_kind ? hardware_kind : "";
  drive.vendor = property(device, "ID_VENDOR");
  drive.model = property(device, "ID_MODEL");
  // Other buses' sysfs "vendor" is a number, not a name.
  if (kind == "scsi") {
    if (drive.vendor.empty())
      drive.vendor = attribute(hardware, "vendor");
    if (drive.model.empty())
      drive.model = attribute(hardware, "model");
  } else if (kind == "mmc" && drive.model.empty()) {
    drive.model = attribute(hardware, "name");
  }
  drive.serial = property(device, "ID_SERIAL_SHORT");
  if (drive.serial.empty() && hardware)
    drive.serial = attribute(hardware, "serial");
  drive.removable = attribute(device, "removable") == "1";
  drive.bus = bus_of(device);
  // The major number settles it for sr drives even when udev's daemon has added no properties.
  drive.optical = major(drive.number) == SCSI_CDROM_MAJOR || property(device, "ID_CDROM") == "1";
  // A card reader without a card has size 0 and so no media, yet it stays listed when it is
  // removable.
  drive.has_media = drive.size > 0;
  drive.system = property(device, "UDISKS_SYSTEM") == "1";
  drive.handle = drive.device;
  return drive;
}

}  // namespace

std::vector<Drive> UdevDrives::list() {
  UdevPtr<udev> context(udev_new());
  if (!context)
    throw KestrumError("Cannot list drives: udev is not available");
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  // A failed scan throws rather than giving an empty list, so that it cannot be taken for a
  // machine without drives.
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "block") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0)
    throw KestrumError("Cannot list drives: udev cannot scan the block devices");

  std::vector<Drive> drives;
  std::map<std::string, std::size_t> by_syspath;
  std::vector<std::pair<std::string, DrivePartition>> partitions;  // parent syspath, partition
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    UdevPtr<udev_device> device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    // A device may vanish between the scan and this lookup, or have no node to open; either is
    // passed over.
    if (!device || !udev_device_get_devnode(device.get()))
      continue;
    const char* type = udev_device_get_devtype(device.get());
    if (type && std::strcmp(type, "partition") == 0) {
      udev_device* parent =
          udev_device_get_parent_with_subsystem_devtype(device.get(), "block", "disk");
      if (!parent)
        continue;
      DrivePartition partition;
      partition.device = udev_device_get_devnode(device.get());
      partition.number = udev_device_get_devnum(device.get());
      partition.label = property(device.get(), "ID_FS_LABEL");
      partition.size = size_in_bytes(device.get());
      // The parent and its path go when `device` does, at the end of this turn, so the pair holds
      // a copy of the path.
      partitions.emplace_back(udev_device_get_syspath(parent), std::move(partition));
    } else if (type && std::strcmp(type, "disk") == 0) {
      Drive drive = drive_of(device.get());
      // Unused loop and RAM devices have no size and are no drive at all.
      if (drive.size == 0 && !drive.removable)
        continue;
      // Taken before the push, the size is the index the drive is about to get. An index stays
      // right when the vector grows, where a pointer would not.
      by_syspath[udev_device_get_syspath(device.get())] = drives.size();
      drives.push_back(std::move(drive));
    }
  }
  for (auto& [parent, partition] : partitions) {
    // A partition whose disk was left out above finds no entry and is dropped too.
    const auto found = by_syspath.find(parent);
    if (found != by_syspath.end())
      drives[found->second].partitions.push_back(std::move(partition));
  }
  const std::vector<MountEntry> mounts = read_mounts();
  for (Drive& drive : drives)
    add_mount_points(drive, mounts);
  return drives;
}

void UdevDrives::unmount(const Drive& drive) {
  std::vector<std::string> mount_points = drive.mount_points;
  for (const DrivePartition& partition : drive.partitions)
    mount_points.insert(mount_points.end(), partition.mount_points.begin(),
                        partition.mount_points.end());
  for (const std::string& mount_point : mount_points) {
    // Anything mounted elsewhere has refused the drive already.
    if (!is_removable_media_place(mount_point))
      continue;
    // With flags 0 a file system in use fails with EBUSY instead of being detached while programs
    // still write to it. The first failure throws: places before it stay unmounted, those after it
    // stay mounted.
    if (::umount2(mount_point.c_str(), 0) != 0)
      throw KestrumError("Cannot unmount " + mount_point + ": " + std::strerror(errno));
  }
}

UniqueFd UdevDrives::open_for_writing(const Drive& drive) {
  // On a block device, O_EXCL without O_CREAT fails with EBUSY while the device is mounted or
  // otherwise claimed, which guards against a mount made since the listing. O_DIRECT goes past the
  // page cache and can require aligned buffers, offsets and lengths from whoever writes to the
  // descriptor.
  UniqueFd fd(::open(drive.device.c_str(), O_WRONLY | O_EXCL | O_DIRECT | O_CLOEXEC));
  if (!fd) {
    if (errno == EBUSY)
      throw drive_in_use(drive.device);
    throw_system_error(errno, drive.device);
  }
  return fd;
}

UniqueFd UdevDrives::open_for_reading(const Drive& drive) {
  // Without O_EXCL a drive in use can still be read. O_DIRECT has the data come from the device
  // rather than from cached pages.
  UniqueFd fd(::open(drive.device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
  if (!fd)
    throw_system_error(errno, drive.device);
  return fd;
}

}  // namespace kestrum
