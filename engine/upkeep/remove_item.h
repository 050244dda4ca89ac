#pragma once

#include <cstdint>
#include <string>

#include "archive/layout.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "index/kestrum_db.h"

namespace kestrum {

// Removes item `item_id` from the archive at `paths`, whose index is `db`,
// and returns its name.
// The index rows go first (item, parts, verification records, provenance
// row and checksum file record, in one transaction), then the files: the
// stored image, or the parts, manifest and container of a split item, the
// item's checksum file (checksum_file_to_remove: the one the index records,
// so that removes of same-named items at once each take their own) and the
// kept evidence its provenance row names; files in meta are deleted only
// when they lie directly in the archive's meta. A failure part-way therefore leaves files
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
// once they are gone the remove completes. Files are removed and flushed
// through `ops`. Runs on the calling thread.
std::string remove_item(const KestrumPaths& paths, const KestrumDB& db, const Logger& logger,
                        std::int64_t item_id, const FileOps& ops, const CancelToken& stop = {});

}  // namespace kestrum
