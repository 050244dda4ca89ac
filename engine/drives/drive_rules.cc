/*
 * Decides from a drive's record and a snapshot of the system whether the drive may be overwritten,
 * or merely read. Device numbers join the two sides: the numbers of the drive and its partitions
 * are looked up among the snapshot's mounts, swaps and archive devices. drive_refusal asks the
 * helper tests in turn and returns the first reason that applies, while the functions at the end
 * run the drives of a DriveSystem through the rules. A verdict is only as fresh as the snapshot
 * passed in.
 */
#include "engine/drives/drive_rules.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "engine/drives/drive_system.h"
#include "engine/engine_calls.h"
#include "engine/origin/provenance.h"

namespace kestrum {
namespace {

// Matched as whole strings, so a drive mounted at /var/lib is not caught by this list;
// drive_refusal still turns it away, because that is no place for removable media.
constexpr std::array<std::string_view, 5> SYSTEM_MOUNTS = {"/", "/boot", "/usr", "/var", "/home"};

bool is_system_mount(const std::string& mount_point) {
  return std::find(SYSTEM_MOUNTS.begin(), SYSTEM_MOUNTS.end(), mount_point) != SYSTEM_MOUNTS.end();
}

// `path` names something inside `folder`, compared by whole names.
bool below(std::string_view path, std::string_view folder) {
  // The size test comes first and keeps the index in range. It also asks for at least one
  // character after the slash: "/media/" (7 characters) fails against "/media" (6), "/media/a"
  // passes, and "/mediax/a" fails on the slash.
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// The device numbers of the drive and of each of its partitions.
std::vector<dev_t> numbers_of(const Drive& drive) {
  std::vector<dev_t> numbers{drive.number};
  for (const DrivePartition& partition : drive.partitions)
    numbers.push_back(partition.number);
  return numbers;
}

bool on_drive(const std::vector<dev_t>& numbers, dev_t number) {
  // Zero never matches, so an entry without a device number cannot be paired with a drive whose
  // own number is 0.
  return number != 0 && std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

bool holds_system(const Drive& drive, const SystemState& state) {
  if (drive.system)
    return true;
  const std::vector<std::string> mount_points = drive_mount_points(drive, state);
  if (std::any_of(mount_points.begin(), mount_points.end(), is_system_mount))
    return true;
  const std::vector<dev_t> numbers = numbers_of(drive);
  // Swap space has no mount point, so only its device number can tie it to the drive.
  return std::any_of(state.swaps.begin(), state.swaps.end(),
                     [&numbers](dev_t number) { return on_drive(numbers, number); });
}

bool holds_archive(const Drive& drive, const SystemState& state) {
  const std::vector<dev_t> numbers = numbers_of(drive);
  return std::any_of(state.archive_devices.begin(), state.archive_devices.end(),
                     [&numbers](dev_t number) { return on_drive(numbers, number); });
}

}  // namespace

bool is_removable_media_place(const std::string& mount_point) {
  // A medium gets a folder of its own below /media or /run/media; /mnt
  // itself is the traditional place for one mounted by hand.
  return below(mount_point, "/media") || below(mount_point, "/run/media") ||
         mount_point == "/mnt" || below(mount_point, "/mnt");
}

std::vector<std::string> drive_mount_points(const Drive& drive, const SystemState& state) {
  std::vector<std::string> mount_points;
  // Keeps the order in which places are first seen, which decides the one drive_refusal names when
  // several are unsuitable.
  const auto add = [&mount_points](const std::string& mount_point) {
    if (std::find(mount_points.begin(), mount_points.end(), mount_point) == mount_points.end())
      mount_points.push_back(mount_point);
  };
  for (const std::string& mount_point : drive.mount_points)
    add(mount_point);
  for (const DrivePartition& partition : drive.partitions) {
    for (const std::string& mount_point : partition.mount_points)
      add(mount_point);
  }
  const std::vector<dev_t> numbers = numbers_of(drive);
  for (const MountEntry& mount : state.mounts) {
    if (on_drive(numbers, mount.number))
      add(mount.mount_point);
  }
  return mount_points;
}

std::optional<std::string> check_refusal(const Drive& drive) {
  // The bus counts beside the flag because many USB hard disks report themselves as not removable:
  // removable false with bus "usb" goes on, with any bus outside these three it is refused.
  const bool removable_bus = drive.bus == "usb" || drive.bus == "sdio" || drive.bus == "mmc";
  if (!drive.removable && !removable_bus)
    return "Not a removable drive: " + drive.device;
  if (!drive.has_media)
    return "No media in drive: " + drive.device;
  return std::nullopt;
}

std::optional<std::string> drive_refusal(const Drive& drive, const SystemState& state) {
  const bool removable_bus = drive.bus == "usb" || drive.bus == "sdio" || drive.bus == "mmc";
  if (!drive.removable && !removable_bus)
    return "Not a removable drive: " + drive.device;
  if (drive.optical)
    return "Optical drive: " + drive.device;
  if (!drive.has_media)
    return "No media in drive: " + drive.device;
  // Asked before the mount places, so that a drive mounted at / is reported as holding the system
  // and not with the advice to unmount it.
  if (holds_system(drive, state))
    return "Drive holds the system: " + drive.device;
  if (holds_archive(drive, state))
    return "Drive holds the archive: " + drive.device;
  // An unmounted drive has no entries here and passes. With /media/a and /srv/b the reason names
  // /srv/b.
  for (const std::string& mount_point : drive_mount_points(drive, state)) {
    if (!is_removable_media_place(mount_point))
      return "Drive is mounted at " + mount_point + ": unmount it first";
  }
  return std::nullopt;
}

SystemState archive_system_state(const KestrumPaths& paths) {
  return read_system_state({paths.base, paths.isos, paths.shards, paths.meta, paths.logs, paths.tmp,
                            keyring_home(paths), paths.db});
}

std::vector<DriveChoice> drive_choices(DriveSystem& drives, const SystemState& state) {
  std::vector<DriveChoice> choices;
  for (Drive& drive : drives.list()) {
    // The refusal has to be worked out before the next line moves the drive away.
    std::optional<std::string> refusal = drive_refusal(drive, state);
    choices.push_back(DriveChoice{std::move(drive), std::move(refusal)});
  }
  return choices;
}

std::vector<DriveChoice> list_drives(const DriveSource& drives, const std::string& archive_root) {
  // The temporary connection lives until the whole expression ends, so the drive system outlasts
  // the listing. Both arguments are complete before drive_choices runs, so the state is read
  // before the drives are listed.
  return drive_choices(*connect_drives(drives), archive_system_state(KestrumPaths(archive_root)));
}

std::vector<Drive> checkable_drives(DriveSystem& drives) {
  std::vector<Drive> found;
  for (Drive& drive : drives.list()) {
    if (!check_refusal(drive))
      found.push_back(std::move(drive));
  }
  return found;
}

}  // namespace kestrum
