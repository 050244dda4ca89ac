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
    unlisted_part,       // an entry in an item's container that is neither its manifest nor a part
    orphan_checksum,     // an entry in meta that is no item's checksum file or kept evidence
    not_regular,         // a link or other non-regular file where an item's file should be
    missing_file,        // a stored file, manifest or part of an item that is not there
  };
  Kind kind;
  std::string path;
  std::int64_t item_id = 0;  // the item, for not_regular and missing_file
};

// Compares the archive's folders with its index, reading only and opening
// no file but the index and checksum files of items the index records none
// for. Entries of isos, shards, the items' containers and meta are matched
// with what the items name by identity (device and inode, of the entry
// itself: a link is not what it points at), so relative roots and linked
// folders do not matter. What accounts for an entry in meta: the item's
// checksum file (checksum_files_of_items: the one the index records, else
// one of its name carrying its line) and the kept evidence of its provenance
// row. An item's stored file, manifest, parts, checksum file and kept
// evidence that exist but are not regular files are reported once each.
// Findings come by kind in the order above, paths in byte order. A missing
// isos, shards or meta folder counts as empty. Throws KestrumError when the
// index cannot be read or a folder cannot be listed. Any thread.
std::vector<Unaccounted> check_archive(const KestrumPaths& paths, const KestrumDB& db);

// One line for a finding, without line end: "Unlisted file in isos: {path}",
// "Unlisted container in shards: {path}", "Unlisted file in a container:
// {path}", "Checksum file without an item: {path}", "Not a regular file of
// item {id}: {path}", "Missing stored file of item {id}: {path}".
std::string describe(const Unaccounted& finding);

}  // namespace kestrum
