#pragma once

#include <cstdint>
#include <string>

#include "engine/cancel_token.h"
#include "engine/kestrum_engine.h"

namespace kestrum {

// Removes item `item_id` from the engine's archive and returns its name.
// The index rows go first (item, parts and verification records, in one
// transaction), then the files: the stored image, or the parts, manifest and
// container of a split item, and the item's checksum file (one whose line
// names the item's digest and name; one such file is kept for every other
// item of that name and digest). A failure part-way therefore leaves files
// that no item names, never an item naming missing files. Logs "Removed
// {name}" when everything is gone.
//
// Throws "No item with id {id}", or "Stored file outside the archive:
// {path}" when a file the item names lies outside the archive's isos or
// shards folders, both before anything is changed; afterwards the file
// system's message of the first file that could not be deleted (every other
// file is still deleted). Before the rows go, a note of the files is written
// in tmp (RemovalNote), so that when this process dies between the rows and
// the files, or a file cannot be deleted, the next opening of the archive
// deletes them. A stop requested
// on `stop` before the rows go throws KestrumCancelled, changing nothing;
// once they are gone the remove completes. Runs on the calling thread.
std::string remove_item(const KestrumEngine& engine, std::int64_t item_id,
                        const CancelToken& stop = {});

}  // namespace kestrum
