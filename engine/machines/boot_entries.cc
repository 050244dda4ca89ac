#include "engine/machines/boot_entries.h"

#include <optional>

#include "engine/basics/file_ops.h"
#include "engine/identity/image_reading.h"
#include "engine/reading/stored_bytes.h"
#include "index/identity_table.h"

namespace kestrum {

BootEntries read_boot_entries(const KestrumDB& db, const ItemRow& item,
                              const std::vector<PartRow>& parts) {
  std::optional<IdentityRecord> identity = get_identity(db, item.id);
  if (!identity) {
    const FileOps direct;  // a machine's start reads the image as QEMU will: no seam for it
    identity = read_image_identity(stored_sources(item, parts), direct);
  }
  return BootEntries{identity->bios, identity->uefi};
}

}  // namespace kestrum
