#include "engine/drives/chosen_drive.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <optional>
#include <string>

#include "archive/errors.h"
#include "engine/drives/drive_rules.h"

namespace kestrum {
namespace {

KestrumError changed(const Drive& chosen) {
  return KestrumError("The drive changed since it was chosen: " + chosen.device);
}

// Where the kernel's mount table has the drive or one of its partitions
// mounted, if anywhere. The table, not the listing: a drive system may tell
// of an unmount a moment after it is done.
std::optional<std::string> mounted_in_table(const Drive& drive, const SystemState& state) {
  for (const MountEntry& mount : state.mounts) {
    if (mount.number == 0)
      continue;
    bool ours = mount.number == drive.number;
    for (const DrivePartition& partition : drive.partitions)
      ours = ours || mount.number == partition.number;
    if (ours)
      return mount.mount_point;
  }
  return std::nullopt;
}

// The drive as listed now, checked against what was shown; with
// `mounted_nowhere`, any mount left on it is refused too.
Drive listed_again(DriveSystem& drives, const Drive& chosen, const SystemStateReader& read_state,
                   bool mounted_nowhere) {
  for (Drive& drive : drives.list()) {
    if (drive.number != chosen.number)
      continue;
    if (drive.device != chosen.device || drive.size != chosen.size ||
        drive.serial != chosen.serial || disk_sequence_of(drive.number) != chosen.disk_sequence)
      throw changed(chosen);
    const SystemState state = read_state ? read_state() : read_system_state({});
    if (const auto refusal = drive_refusal(drive, state))
      throw KestrumError(*refusal, ErrorKind::refused);
    if (mounted_nowhere) {
      if (const auto mount_point = mounted_in_table(drive, state))
        throw KestrumError("Drive is mounted at " + *mount_point + ": unmount it first",
                           ErrorKind::refused);
    }
    drive.disk_sequence = chosen.disk_sequence;
    return drive;
  }
  throw changed(chosen);
}

}  // namespace

void check_chosen_descriptor(int fd, const Drive& chosen) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != chosen.number)
    throw changed(chosen);
  std::uint64_t sequence = 0;
  if (::ioctl(fd, BLKGETDISKSEQ, &sequence) != 0)
    sequence = 0;  // a kernel before 5.15 does not tell, in sysfs either
  std::uint64_t size = 0;
  if (sequence != chosen.disk_sequence || ::ioctl(fd, BLKGETSIZE64, &size) != 0 ||
      size != static_cast<std::uint64_t>(chosen.size))
    throw changed(chosen);
}

std::uint64_t disk_sequence_of(dev_t number) {
  std::ifstream in("/sys/dev/block/" + std::to_string(major(number)) + ":" +
                   std::to_string(minor(number)) + "/diskseq");
  std::uint64_t sequence = 0;
  if (!(in >> sequence))
    return 0;
  return sequence;
}

UniqueFd open_chosen_drive(DriveSystem& drives, const Drive& chosen,
                           const SystemStateReader& read_state) {
  // Nothing is unmounted on a drive that is not the chosen one.
  const Drive now = listed_again(drives, chosen, read_state, false);
  drives.unmount(now);
  UniqueFd fd = drives.open_for_writing(now);
  check_chosen_descriptor(fd.get(), chosen);
  // Held exclusively now, the drive cannot be mounted again; what is left
  // mounted, or a drive that changed before the open, is refused here.
  listed_again(drives, chosen, read_state, true);
  return fd;
}

}  // namespace kestrum
