#pragma once

#include <vector>

#include "engine/basics/file_ops.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// The firmware an image declares it can start under: its El Torito boot
// catalog's BIOS (x86) and UEFI entries.
struct BootEntries {
  bool bios = false;
  bool uefi = false;
};

// The boot entries of `item`'s image as its identity in the index records
// them; for an item not identified yet, read from its stored files (a few
// blocks through `ops`; nothing is recorded). Throws the index's message, or
// the file system's when the image cannot be read. Any thread.
BootEntries read_boot_entries(const KestrumDB& db, const ItemRow& item,
                              const std::vector<PartRow>& parts, const FileOps& ops);

}  // namespace kestrum
