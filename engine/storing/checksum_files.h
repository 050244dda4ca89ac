#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// A checksum file in meta and the digest its line gives.
struct ChecksumFile {
  std::string path;
  std::string digest;
  std::uint64_t counter = 0;  // n of "{name}_{n}.sha256"; 0 for "{name}.sha256"
};

// The checksum files of the item name `name` in the folder `meta`:
// "{name}.sha256" and the numbered "{name}_{n}.sha256" that the ingest
// writes when the first is taken, whose content is the one line
// "{digest}  {name}" (64 lower-case hexadecimal digits; a final line feed or
// none). Unnumbered first, then by n. Entries that are not regular files
// (links included; they are never opened), cannot be read or hold anything
// else are left out. Throws the file system's message when `meta`
// cannot be listed. Any thread.
std::vector<ChecksumFile> checksum_files_for(const std::string& meta, const std::string& name);

// The checksum file of each item of `items`, by item id: the one the index
// records for it (`recorded`, by item id), else the one of its name's files
// (checksum_files_for) that carries its digest and that neither a record nor
// an item of lower id accounts for, the lowest numbered first. Items whose
// file is not found are left out; files are told apart by identity (device
// and inode), so a path text of another spelling still counts. Throws as
// checksum_files_for. Any thread.
std::map<std::int64_t, std::string> checksum_files_of_items(
    const std::string& meta, const std::vector<ListRow>& items,
    const std::map<std::int64_t, std::string>& recorded);

// The checksum file that removing `item` from the archive whose meta folder
// is `meta` and whose index is `db` should delete: the one the index records for it, else the one
// checksum_files_of_items gives it. nullopt when there is none. Throws as
// checksum_files_for or the index.
std::optional<std::string> checksum_file_to_remove(const std::string& meta, const KestrumDB& db,
                                                   const ItemRow& item);

}  // namespace kestrum
