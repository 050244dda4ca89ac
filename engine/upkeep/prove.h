#pragma once

#include <cstdint>

#include "archive/layout.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "index/kestrum_db.h"

namespace kestrum {

// Proves an item of the archive at `paths`, whose index is `db`, again from
// what the archive kept, without the network: the kept checksum file's
// signature against the archive's keyring, its line for the image against
// the recorded digest, and the digest of the stored bytes (read again)
// against it. Throws "Kestrum item not found: {id}" or the index's message; every
// other failure is an UNPROVEN reason. `progress` gets the hashing of the
// stored bytes; a stop on `stop` throws KestrumCancelled within a block. The
// calling thread.
ProveResult prove_item(const KestrumPaths& paths, const KestrumDB& db, const FileOps& ops,
                       std::int64_t item_id, const ProgressFn& progress = {},
                       const CancelToken& stop = {});

}  // namespace kestrum
