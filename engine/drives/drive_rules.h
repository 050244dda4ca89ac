#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "engine/drives/drive.h"
#include "engine/drives/drive_system.h"
#include "engine/drives/system_state.h"

namespace kestrum {

// The state of the system with every place of the archive at `paths` a
// drive must not hold: the root, each folder, the keyring and the index, any
// of which may be a mount point or a link of its own. Any thread.
SystemState archive_system_state(const KestrumPaths& paths);

// Why an image may not be written to `drive`, or nullopt when it is a
// candidate. A candidate is removable or attached by USB or SD/MMC, is not
// optical, has media, is not flagged as a system device, holds none of a
// mounted /, /boot, /usr, /var or /home and no active swap, holds none of the
// archive's places, and has nothing mounted outside the places removable
// media are mounted. The reasons, in that order: "Not a removable drive:
// {device}", "Optical drive: {device}", "No media in drive: {device}", "Drive
// holds the system: {device}", "Drive holds the archive: {device}" and "Drive
// is mounted at {mount point}: unmount it first". Any thread.
std::optional<std::string> drive_refusal(const Drive& drive, const SystemState& state);

// Why the drive may not be checked for the image it holds, or nullopt: a
// drive that only is read may be any removable one (by the same test as
// drive_refusal's) with media, mounted or not. "Not a removable drive:
// {device}" or "No media in drive: {device}". Any thread.
std::optional<std::string> check_refusal(const Drive& drive);

// Whether `mount_point` is where removable media are mounted: a folder below
// /media or /run/media, or /mnt or a folder below it. Only these are
// unmounted for a write; a drive mounted anywhere else is refused. Any thread.
bool is_removable_media_place(const std::string& mount_point);

// Every place the drive or one of its partitions is mounted, as listed with
// the drive and as `state`'s mount table has it, each once. Any thread.
std::vector<std::string> drive_mount_points(const Drive& drive, const SystemState& state);

// The drives of `drives`, each with its drive_refusal under `state`. Throws
// KestrumError when the drives cannot be listed.
std::vector<DriveChoice> drive_choices(DriveSystem& drives, const SystemState& state);

// The drives of `drives` that check_refusal accepts. Throws as drive_choices.
std::vector<Drive> checkable_drives(DriveSystem& drives);

}  // namespace kestrum
