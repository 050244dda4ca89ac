#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "engine/engine_records.h"
#include "index/kestrum_db.h"

namespace kestrum {

// Compares the archive's folders with its index, reading only and opening
// no file but the index and checksum files of items the index records none
// for. Entries of isos, shards, the items' containers and meta are matched
// with what the items name by identity (device and inode, of the entry
// itself: a link is not what it points at), so relative roots and linked
// folders do not matter. What accounts for an entry in meta: the item's
// checksum file (checksum_files_of_items: the one the index records, else
// one of its name carrying its line) and the kept evidence of its provenance
// row. An item's stored file, manifest, parts, checksum file and kept
// evidence that exist but are not regular files are reported once each; a
// stored file or part whose size is not the recorded one, and an item whose
// checksum file is not there (at the recorded path, else at
// meta/{name}.sha256), are reported too.
// Findings come by kind in the order above, paths in byte order. A missing
// isos, shards or meta folder counts as empty. Throws KestrumError when the
// index cannot be read or a folder cannot be listed. Any thread.
std::vector<Unaccounted> check_archive(const KestrumPaths& paths, const KestrumDB& db);

}  // namespace kestrum
