#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/progress.h"
#include "engine/basics/unique_fd.h"
#include "index/records.h"

namespace kestrum {

// What a split leaves: the manifest's path and the parts in order, and the
// container's lock (claim_locked_container), to be held until the item is
// recorded or the container removed.
struct SplitResult {
  std::string manifest_path;
  std::vector<PartRecord> parts;
  UniqueFd container_lock;
};

// Cuts everything from `source` (an open file named `source_shown` in
// messages, read from its current offset to its end) into parts of
// `split_mb` MB inside a fresh container in `shards` named after the stem of
// the item name `name`, claimed with mkdir so that no other process shares
// it and locked so that no sweep takes it for a leftover; writes the manifest and flushes parts,
// manifest and folders to the disk. A missing shards folder is made again. `streamed` receives the
// size and SHA-256 of the bytes read, from the same single read; `container` the container's path
// text as soon as it exists, so that the caller can remove it after a failure (this does not).
// `progress` gets Phase::splitting. Throws "Not enough free space in {folder}: {needed} needed,
// {available} available" before writing anything when shards lacks room for the source and
// INGEST_MARGIN, or the file system's message. Runs on the calling thread; one thread at a time per
// source. Flushes and the free-space lookup go through `ops`.
SplitResult split_and_store(int source, const std::string& source_shown, const std::string& shards,
                            const std::string& name, std::int64_t split_mb, FileDigest& streamed,
                            std::string& container, const ProgressFn& progress, const FileOps& ops);

}  // namespace kestrum
