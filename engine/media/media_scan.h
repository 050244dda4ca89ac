#pragma once

#include <string>
#include <vector>

#include "engine/basics/cancel_token.h"
#include "engine/media/mounted_medium.h"
#include "index/kestrum_db.h"

namespace kestrum {

// Hashes every ".iso" file on `mounted` (any case, in any folder; hidden
// partial copies skipped) on all cores, past the page cache, and compares
// each with the archive: "OK {path}: item {id}", "STALE {path}: item {id}
// has a newer version {name}", "CORRUPT {path}: expected {hex} of item {id},
// got {hex}", "UNKNOWN {path}", and "MISSING {path}: item {id}" for each
// placement of `medium` whose file is gone. Records every placement's result
// and verified time, and a placement for a file that matches an item by
// digest. Throws KestrumCancelled on `stop`, KestrumError with the system's
// message. Called from one thread; uses its own workers.
ScanResult scan_medium(const KestrumDB& db, const MediumRecord& medium,
                       const MountedMedium& mounted, const CancelToken& stop);

}  // namespace kestrum
