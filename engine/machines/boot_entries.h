#pragma once

#include <optional>
#include <vector>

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
// them, or nullopt when the identity of the image is not known. Throws the
// index's message. Any thread.
std::optional<BootEntries> read_boot_entries(const KestrumDB& db, const ItemRow& item,
                                             const std::vector<PartRow>& parts);

}  // namespace kestrum
