#pragma once

#include <string>
#include <vector>

#include "engine/basics/file_ops.h"
#include "engine/basics/ordered_work.h"
#include "engine/engine_records.h"
#include "engine/media/mounted_medium.h"
#include "index/kestrum_db.h"

namespace kestrum {

// Hashes every ".iso" file on `mounted` (any case, in any folder of its own
// file system; hidden partial copies skipped) and every file at a recorded
// placement's path, several at once, past the page cache, through `ops`, and
// compares each with the archive: "OK {path}: item {id}", "STALE {path}: item
// {id} has a newer version {name}", "CORRUPT {path}: expected {hex} of item
// {id}, got {hex}", "UNKNOWN {path}", and "MISSING {path}: item {id}" for each
// placement of `medium` whose file is gone. A file that is another item than
// the one recorded at its path is recorded as that item. Links are never
// followed and nothing but regular files is opened: a link with such a name
// (or on the way to a recorded path) is "LINK {path}", anything else not a
// regular file "NOT A FILE {path}", each followed by ": in place of item {id}"
// when a placement was recorded there, which is then MISSING. Paths are as
// the file system has them (the caller escapes them for a terminal). Records
// every placement's result and verified time, and a placement for a file that
// matches an item by digest. Throws KestrumCancelled on `stop`, KestrumError
// with the system's message. Called from one thread; hashes on `workers`
// threads of its own, whose buffers share STREAMS_BUDGET; the result does
// not depend on `workers`.
ScanResult scan_medium(const KestrumDB& db, const MediumRecord& medium,
                       const MountedMedium& mounted, const CancelToken& stop, const FileOps& ops,
                       unsigned workers = hash_workers());

}  // namespace kestrum
