#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "archive/layout.h"
#include "engine/basics/cancel_token.h"
#include "engine/engine_records.h"
#include "index/storage_mode.h"

namespace kestrum {

// Rebuilds the index of the archive at `paths` (whose folders exist) from its
// stored files. A damaged index file (see index_damage) is first renamed to
// "{index}.damaged-{UTC time}" (with "_{n}" when taken), its journal beside
// it, never deleted, and "Moved the damaged index to {path}" is logged. Then
// every image in isos (a file whose name ends in ".iso", any case) and every
// container in shards with a readable manifest that no item names becomes an
// item: name, mode, size, parts and split size from the manifest (a whole
// image: its file name, without the "_{n}" the ingest adds to a taken name
// when a checksum file says so, and its size); the digest from the item's
// checksum file when the stored bytes have it, else the checksum file's
// digest and a mismatch, else the digest of the stored bytes; category by
// the category rule; created and updated from the stored file's (the
// manifest's) modification time; no source URL and no original path. Items
// are added in order of those times. A manifest that cannot be read is
// logged ("Cannot read manifest {path}: {reason}") and left out.
// The stored bytes of several items are hashed at once, on hash_workers()
// threads (OrderedWork) that are joined before this returns; the items are
// still recorded, and the sink and logger called, on the calling thread in
// the order above. A stop requested on `stop` records no further item and
// throws KestrumCancelled within a block; the items recorded before stay.
// `progress` gets Phase::verifying: the bytes hashed so far of all the
// candidates' stored bytes, called from the hashing threads one at a time.
// Throws the file system's or the index's message.
RecoverSummary recover_index(const KestrumPaths& paths, const Logger& logger,
                             const RecoverSink& sink, const CancelToken& stop = {},
                             const ProgressFn& progress = {});

}  // namespace kestrum
