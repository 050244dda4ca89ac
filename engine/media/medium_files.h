#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "engine/engine_records.h"

namespace kestrum {

// Names on a mounted medium, opened relative to a folder of it that was
// itself opened from the medium's top, never through a symbolic link and never
// onto another file system (openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS
// and RESOLVE_NO_XDEV), so that nothing a medium holds can send a read or a
// write elsewhere. `shown` is the name relative to the medium's top
// ("isos/a.iso"), as messages give it; `medium` is the medium's name. The
// opens stay outside the FileOps seam, which opens by path: openat2 beneath
// a medium cannot be made through it. Reads and writes of what they open go
// through the seam. Any thread.

// The top folder of the file system mounted at `mount_point`. Throws the
// system's message.
UniqueFd open_medium_top(const std::string& mount_point);

// The folder `dir` (relative to the top, "" for the top itself) below the
// open `top`. With `create`, missing folders are made; without, an invalid
// descriptor is returned when one is missing. Throws KestrumError("Not a
// folder on {medium}: {dir}") for an absolute path, a ".." component, or a
// component that is a link, not a folder, or another file system; else the
// system's message.
UniqueFd open_medium_folder(int top, const std::string& dir, const std::string& medium,
                            bool create);

// What is at `name` in `folder`, links not followed; nullopt when nothing.
// Throws the system's message.
std::optional<struct stat> medium_entry(int folder, const std::string& name,
                                        const std::string& shown);

// Throws KestrumError("Not a regular file on {medium}: {shown}") when
// something other than a regular file is at `name`.
void require_regular_or_absent(int folder, const std::string& name, const std::string& shown,
                               const std::string& medium);

// Opens the regular file at `name` for reading without ever blocking on a
// FIFO or device; nullopt when nothing is there. Throws KestrumError("Not a
// regular file on {medium}: {shown}") for anything else there, or the
// system's message.
std::optional<UniqueFd> open_medium_file(int folder, const std::string& name,
                                         const std::string& shown, const std::string& medium);

// Creates the regular file at `name` for writing, mode 0644, with the same
// refusals as open_medium_file; a regular file already there is removed
// first, so that nothing it is linked to is written.
UniqueFd create_medium_file(int folder, const std::string& name, const std::string& shown,
                            const std::string& medium);

// The id of the mount that `fd` lies on, as the first field of
// /proc/self/mountinfo gives it; empty when the kernel does not say.
std::string mount_id_of(int fd);

// True while the file system that `fd` lies on is still mounted in this
// process's mount namespace: false once it was unmounted, lazily or not.
bool medium_still_mounted(int fd);

}  // namespace kestrum
