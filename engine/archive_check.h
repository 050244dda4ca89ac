#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "index/kestrum_db.h"

namespace kestrum {

// One thing of an archive that its index does not account for.
struct Unaccounted {
  enum class Kind {
    unlisted_file,       // an entry in isos that no item stores
    unlisted_container,  // an entry in shards that is no item's container
    orphan_checksum,     // a file in meta whose line names no item's digest and name
    missing_file,        // a stored file, manifest or part of an item that is not there
  };
  Kind kind;
  std::string path;
  std::int64_t item_id = 0;  // the item, for missing_file
};

// Compares the archive's folders with its index, reading only: entries of
// isos and shards are matched with the items' stored files and containers
// by identity (device and inode), so links and relative roots do not
// matter; a checksum file is matched by its line "{digest}  {name}", each
// item accounting for one. Findings come by kind in the order above, paths
// in byte order. A missing isos, shards or meta folder counts as empty.
// Throws KestrumError when the index cannot be read or a folder cannot be
// listed. Any thread.
std::vector<Unaccounted> check_archive(const KestrumPaths& paths, const KestrumDB& db);

// One line for a finding, without line end: "Unlisted file in isos: {path}",
// "Unlisted container in shards: {path}", "Checksum file without an item:
// {path}", "Missing stored file of item {id}: {path}".
std::string describe(const Unaccounted& finding);

}  // namespace kestrum
