#include "engine/drives/drive_rules.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrum {
namespace {

constexpr std::array<std::string_view, 5> SYSTEM_MOUNTS = {"/", "/boot", "/usr", "/var", "/home"};

bool is_system_mount(const std::string& mount_point) {
  return std::find(SYSTEM_MOUNTS.begin(), SYSTEM_MOUNTS.end(), mount_point) != SYSTEM_MOUNTS.end();
}

// The device numbers of the drive and of each of its partitions.
std::vector<dev_t> numbers_of(const Drive& drive) {
  std::vector<dev_t> numbers{drive.number};
  for (const DrivePartition& partition : drive.partitions)
    numbers.push_back(partition.number);
  return numbers;
}

bool holds_system(const Drive& drive, const SystemState& state) {
  if (drive.system)
    return true;
  const auto any_system = [](const std::vector<std::string>& mount_points) {
    return std::any_of(mount_points.begin(), mount_points.end(), is_system_mount);
  };
  if (any_system(drive.mount_points))
    return true;
  for (const DrivePartition& partition : drive.partitions) {
    if (any_system(partition.mount_points))
      return true;
  }
  const std::vector<dev_t> numbers = numbers_of(drive);
  const auto on_drive = [&numbers](dev_t number) {
    return number != 0 && std::find(numbers.begin(), numbers.end(), number) != numbers.end();
  };
  for (const MountEntry& mount : state.mounts) {
    if (on_drive(mount.number) && is_system_mount(mount.mount_point))
      return true;
  }
  return std::any_of(state.swaps.begin(), state.swaps.end(), on_drive);
}

bool holds_archive(const Drive& drive, const SystemState& state) {
  if (!state.archive_device)
    return false;
  const std::vector<dev_t> numbers = numbers_of(drive);
  return std::find(numbers.begin(), numbers.end(), *state.archive_device) != numbers.end();
}

}  // namespace

std::optional<std::string> drive_refusal(const Drive& drive, const SystemState& state) {
  const bool removable_bus = drive.bus == "usb" || drive.bus == "sdio" || drive.bus == "mmc";
  if (!drive.removable && !removable_bus)
    return "Not a removable drive: " + drive.device;
  if (drive.optical)
    return "Optical drive: " + drive.device;
  if (!drive.has_media)
    return "No media in drive: " + drive.device;
  if (holds_system(drive, state))
    return "Drive holds the system: " + drive.device;
  if (holds_archive(drive, state))
    return "Drive holds the archive: " + drive.device;
  return std::nullopt;
}

}  // namespace kestrum
