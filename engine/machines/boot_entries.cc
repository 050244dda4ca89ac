#include "engine/machines/boot_entries.h"

namespace kestrum {

std::optional<BootEntries> read_boot_entries(const KestrumDB&, const ItemRow&,
                                             const std::vector<PartRow>&) {
  // Images have no recorded identity yet.
  return std::nullopt;
}

}  // namespace kestrum
