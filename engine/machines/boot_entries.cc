/*
 * Takes the BIOS and UEFI flags from the identity the index holds, and falls back to reading the
 * stored files when there is none. The fallback result is not stored, so the next call for such an
 * item reads the files again.
 */
#include "engine/machines/boot_entries.h"

#include <optional>

#include "engine/identity/image_reading.h"
#include "engine/reading/stored_bytes.h"
#include "index/identity_table.h"

namespace kestrum {

BootEntries read_boot_entries(const KestrumDB& db, const ItemRow& item,
                              const std::vector<PartRow>& parts, const FileOps& ops) {
  std::optional<IdentityRecord> identity = get_identity(db, item.id);
  if (!identity)
    identity = read_image_identity(stored_sources(item, parts), ops);
  return BootEntries{identity->bios, identity->uefi};
}

}  // namespace kestrum
