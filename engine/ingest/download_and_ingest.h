#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "archive/layout.h"
#include "archive/sha256.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/progress.h"
#include "engine/engine_records.h"
#include "engine/ingest/ingester.h"
#include "engine/ingest/split_download.h"
#include "engine/storing/staging_file.h"

namespace kestrum {

// A downloaded body, complete and on the disk: its staging file in tmp, or,
// for a body cut into parts as it arrived, its split container (not yet
// recorded); and its size and SHA-256 as computed while it arrived.
struct DownloadedImage {
  std::optional<StagingFile> staging;
  StoredImage split;
  FileDigest digest;
};

// Fetches `url` (fetch_url) into a staging file in paths.tmp for the item name
// `name`, shown in messages as `target` (tmp/{name}); a download ingests the
// result without copying it again. The body is kept as a partial download
// (partial_download.h) while it arrives: when a fetch of the same URL broke
// off earlier, its kept bytes are hashed once, `log` gets "Resuming download
// at {size}" and only the rest is asked for. Another process fetching the
// same URL at the same time makes this one fetch on its own, keeping
// nothing. `check` runs once the body is complete and before it is flushed;
// what it throws fails the download. On failure what was fetched is removed,
// except that a transfer that broke off (KestrumDownloadInterrupted), or was
// stopped for quitting (CancelToken::keeps_partial), keeps a body whose
// length and validator the server gave. `progress` gets Phase::hashing for
// the kept bytes, then Phase::downloading. A body whose announced (or
// recorded) length `split` says is split goes into parts as it arrives, a
// resumed one after its kept bytes, copied on the read that hashes them; on
// failure its container goes, and what it received is moved back into the
// partial body where a whole body would have been kept. Throws what fetch_url, SplitWriter or
// `check` throws, KestrumCancelled, or the file system's message. Runs on the calling thread (the
// body is written on threads of the fetch's own). Flushes and the free-space lookup go through
// `ops`.
DownloadedImage download_to_tmp(const KestrumPaths& paths, const std::string& url,
                                const std::string& name, const std::string& target,
                                const ProgressFn& progress, const CancelToken& stop,
                                const std::function<void(const std::string&)>& log,
                                const std::function<void()>& check, const SplitChoice& split,
                                const FileOps& ops);

}  // namespace kestrum
