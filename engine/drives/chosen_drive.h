#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "engine/drives/drive.h"
#include "engine/drives/drive_system.h"
#include "engine/drives/system_state.h"
#include "engine/engine_records.h"

namespace kestrum {

// The state of the system at the moment it is asked for. Where none is
// given, the machine's mount table and swaps are read, with no archive.
using SystemStateReader = std::function<SystemState()>;

// The kernel's disk sequence number of the block device `number`, from
// /sys/dev/block/MAJOR:MINOR/diskseq; 0 when the kernel does not tell.
// Any thread.
std::uint64_t disk_sequence_of(dev_t number);

// Opens for writing the drive the user confirmed, `chosen` as it was shown
// (with its disk sequence number), and only when it is still that drive and
// may still be written, so that a stick swapped in the same slot meanwhile
// is never touched. Before anything is changed, the drive is listed again:
// it must have the same device, number, disk sequence number, size and serial
// and pass drive_refusal under the state `read_state` gives now. Then its
// mounts (all in removable-media places by then) are unmounted and it is
// opened exclusively; the descriptor itself must be that block device with
// that disk sequence number and size, and the drive, listed once more, must
// have the same serial, still pass drive_refusal and be mounted nowhere in
// the mount table that `read_state` gives. The
// descriptor is returned only then and keeps the drive exclusively for as
// long as it is held. Throws "The drive changed since it was chosen:
// {device}" when it is another drive, the refusal's reason ("Drive is mounted
// at {mount point}: unmount it first" for a mount left), or what unmounting
// or opening throws. One drive per call, on the calling thread.
UniqueFd open_chosen_drive(DriveSystem& drives, const Drive& chosen,
                           const SystemStateReader& read_state);

// Checks that the descriptor `fd` is the block device `chosen` as it was
// shown: its number, disk sequence number and size. Throws "The drive changed
// since it was chosen: {device}" when it is not. Any thread.
void check_chosen_descriptor(int fd, const Drive& chosen);

}  // namespace kestrum
