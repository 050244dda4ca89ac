#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/basics/cancel_token.h"
#include "engine/media/mounted_medium.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// Copies each of `items` into the folder `dir` (relative; empty for the top
// folder) of `mounted`, the mounted form of the registered `medium`, with a
// "{file}.sha256" beside each, then records the placements.
//
// Before any byte is written it refuses, throwing KestrumError, an item too
// large for a FAT file system ("Too large for FAT32 on {medium}: {name}") and
// a total beyond the free space ("Not enough free space on {medium}: {needed}
// needed, {free} free"). A copy already there with the item's size and digest
// is not written again ("Already there {path}: item {id}"). Otherwise the
// image is streamed from its stored files into a hidden partial file, flushed,
// read back past the page cache and compared with the item's digest; only a
// match is renamed to its final name (then the folder is flushed) and
// recorded ("Copied {path}: item {id}"); a mismatch is removed and reported
// ("FAIL {path}: read back {hex}, expected {hex}").
//
// Returns false when any copy failed its read-back. Throws KestrumCancelled
// when `stop` is requested, with the partial file removed and nothing
// recorded for that item, and KestrumError with the system's message. One
// thread.
bool sync_to_medium(const KestrumDB& db, const MediumRecord& medium, const MountedMedium& mounted,
                    const std::string& dir, const std::vector<ItemRow>& items,
                    const MediaLineSink& report, const CancelToken& stop);

// The SHA-256 of the file at `path` read past the page cache: its cached pages
// are dropped first so that the bytes come from the medium. Throws
// KestrumCancelled on `stop`, KestrumError with the system's message. Any
// thread.
std::string read_back_digest(const std::string& path, const CancelToken& stop);

}  // namespace kestrum
