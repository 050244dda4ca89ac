#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "engine/identity/os_catalog.h"
#include "index/identity_table.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// The identity of a stored item as its files say now: read_image_identity
// (image_reading.h), the system `catalog` finds for it, and the time now.
// Throws "No parts found for split archive" or the file system's message.
// Any thread.
IdentityRecord identify_stored(const ItemRow& item, const std::vector<PartRow>& parts,
                               const FileOps& ops, const OsCatalog& catalog);

// Identifies the item with `item_id` again and records it. Throws "Kestrum
// item not found: {id}", identify_stored's failures or the index's message.
IdentityRecord identify_item(const KestrumDB& db, std::int64_t item_id, const FileOps& ops,
                             const OsCatalog& catalog);

// Identifies and records every item (with `only_missing`, those without an
// identity row), lowest id first, or at most `limit` of them chosen at
// random (so that items whose files cannot be read now do not hold the
// others back from one opening to the next); the images are read on several threads,
// the system found and the row recorded on the calling thread, and `sink`
// (when given) gets each item there in id order. An item that cannot be
// read counts as an error and records nothing. A stop throws
// KestrumCancelled; what was recorded before stays. Throws the index's
// message.
IdentifySummary identify_items(const KestrumDB& db, const FileOps& ops, const OsCatalog& catalog,
                               bool only_missing,
                               const std::function<void(const ItemIdentification&)>& sink,
                               const CancelToken& stop,
                               std::size_t limit = std::numeric_limits<std::size_t>::max());

// "{name} has no partition table: a computer will not start from a stick
// written with it" when the image of `item` has none, else nullopt; an item
// not identified yet is identified first (as identify_item), and one whose
// files cannot be read gets no warning. Throws the index's message.
std::optional<std::string> write_warning(const KestrumDB& db, const ItemRow& item,
                                         const FileOps& ops, const OsCatalog& catalog);

}  // namespace kestrum
