#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "engine/media/mounted_medium.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// Copies each of `items` (an item listed twice is copied once) into the
// folder `dir` (relative to the top folder, empty for the top folder itself)
// of `mounted`, the mounted form of the registered `medium`, with a
// "{file}.sha256" beside each, then records the placements and, once every
// item is done, the medium as seen now with its sizes. Every name on the
// medium is opened beneath its top folder without following links
// (medium_files.h); every write, flush and rename goes through `ops`.
//
// Before any byte is written it refuses, throwing KestrumError: a `dir` that
// is absolute, holds "..", or passes through a link ("Not a folder on
// {medium}: {dir}"); a link, FIFO or other non-regular file at a name the
// sync needs, the target, its ".sha256" or their hidden partial files ("Not a
// regular file on {medium}: {path}"); an item whose copy would replace the
// recorded copy of another item, or of an item earlier in `items` ("Item {id}
// would replace item {other} at {path} on {medium}"); an item too large for a
// FAT file system ("Too large for FAT32 on {medium}: {name}"); and a total
// beyond the free space ("Not enough free space on {medium}: {needed} needed,
// {free} free"). A copy already there with the item's size and digest is not
// written again ("Already there {path}: item {id}"). Otherwise the image is
// streamed from its stored files into a hidden partial file, flushed, read
// back past the page cache and compared with the item's digest; only a match
// is renamed to its final name (then the folder is flushed) and recorded
// ("Copied {path}: item {id}"); a mismatch is removed and reported ("FAIL
// {path}: read back {hex}, expected {hex}"). An item removed from the archive
// while it was copied gets no placement and its copy is removed again
// ("Removed {path}: item {id} left the archive during the sync").
//
// Returns false when any copy failed its read-back. Throws KestrumCancelled
// when `stop` is requested, with the partial file removed and nothing
// recorded for that item; KestrumError("The medium {name} went away during
// the copy") when the medium was unmounted (even lazily) or failed while an
// item was copied, with that item's files removed from it and nothing
// recorded for it; and KestrumError with the system's message. One thread.
bool sync_to_medium(const KestrumDB& db, const MediumRecord& medium, const MountedMedium& mounted,
                    const std::string& dir, const std::vector<ItemRow>& items,
                    const MediaLineSink& report, const CancelToken& stop, const FileOps& ops);

// The SHA-256 of the open file `fd` (shown as `shown` in messages) read past
// the page cache: its cached pages are dropped first so that the bytes come
// from the medium, `block` bytes at a time. Reads go through `ops`. Throws
// KestrumCancelled on `stop`, KestrumError with the system's message. Any
// thread.
std::string read_back_digest(int fd, const std::string& shown, std::size_t block,
                             const CancelToken& stop, const FileOps& ops);

}  // namespace kestrum
