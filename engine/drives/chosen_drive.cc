#include "engine/drives/chosen_drive.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

#include "archive/errors.h"
#include "engine/drives/drive_rules.h"

namespace kestrum {
namespace {

KestrumError changed(const Drive& chosen) {
  return KestrumError("The drive changed since it was chosen: " + chosen.device);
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
    const SystemState state = read_state ? read_state() : SystemState{};
    if (const auto refusal = drive_refusal(drive, state))
      throw KestrumError(*refusal);
    if (mounted_nowhere) {
      const std::vector<std::string> mount_points = drive_mount_points(drive, state);
      if (!mount_points.empty())
        throw KestrumError("Drive is mounted at " + mount_points.front() + ": unmount it first");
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
