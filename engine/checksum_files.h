#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/kestrum_engine.h"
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
// none). Unnumbered first, then by n. Files that cannot be read or hold
// anything else are left out. Throws the file system's message when `meta`
// cannot be listed. Any thread.
std::vector<ChecksumFile> checksum_files_for(const std::string& meta, const std::string& name);

// The checksum file that removing `item` from the engine's archive should
// delete: the last of its name's files that carries its digest, provided
// there are more such files than other items of the same name and digest.
// nullopt when there is none to delete. Throws as checksum_files_for or the
// index.
std::optional<std::string> checksum_file_to_remove(const KestrumEngine& engine,
                                                   const ItemRow& item);

}  // namespace kestrum
