#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/basics/progress.h"
#include "engine/engine_records.h"
#include "engine/ingest/ingester.h"
#include "index/watch_table.h"

namespace kestrum {

// Checks the publisher of `url` at once (read_publisher, with the archive's
// keys when it has any) and records a watch on it keeping `keep` items (all
// when nullopt) with the answers read. Returns its id. Throws "Not a release
// folder or image URL: {url}", "Unsupported URL scheme: {scheme}", "No
// checksum file in {folder}", the refusal of its checksum file's signature,
// the fetch's failure, or KestrumCancelled; records nothing then. The
// calling thread.
std::int64_t add_watch_on(const Ingester& ingester, const std::string& url,
                          std::optional<std::int64_t> keep, const CancelToken& stop);

// Checks the watches `choice.ids` (every watch when empty; throws "No watch
// with id {id}" for an unknown one before any request), in id order, each
// reporting one line per image to `sink` (which may be empty): "NEW {name}: {url}" (listed,
// newer than every item of the watch of its shape), "CURRENT {name}: item
// {id}" (held with the published digest; an item already holding the digest
// under another watch or none is linked to this one), "CHANGED {name}:
// published {hex}, item {id} holds {hex}" (the item is kept as it is), "GONE
// {name}: item {id}" (held, no longer listed). A watch whose checksum file's
// signature does not count gets only its refusal (read_publisher), one whose
// reading fails "Failed {url}: {message}". With choice.fetch, each NEW image
// (or only choice.only) is then downloaded through the download path with
// the checksum file just read as its proof and verified again ("Fetched
// {name}: item {id}", or "Failed {name}: {message}"); once every fetch of
// the watch succeeded, the watch's oldest items beyond its keep count are
// removed ("Removed {name}: item {id}"), except those a registered medium
// holds ("Kept {name}: it is on {medium}"). Returns false when anything was
// CHANGED, refused or failed. A stop throws KestrumCancelled; a download cut
// off keeps its partial body for the next check. The calling thread.
bool check_watches(const Ingester& ingester, const WatchChoice& choice, const WatchLineSink& sink,
                   const ProgressFn& progress, const CancelToken& stop);

// Forgets the watch `watch_id` of `db`; its items stay. Throws "No watch
// with id {id}" when there is none.
void forget_watch(const KestrumDB& db, std::int64_t watch_id);

}  // namespace kestrum
