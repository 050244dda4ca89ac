/*
 * Formats an item's last start as one line; a firmware other than "uefi" shows as BIOS and an
 * accelerator other than "kvm" as TCG.
 */
#include "engine/machines/machine_text.h"

namespace kestrum {

std::string last_started_line(const std::optional<BootRecord>& last) {
  if (!last)
    return "Last Started: never";
  const std::string firmware = last->firmware == "uefi" ? "UEFI" : "BIOS";
  const std::string accelerator = last->accelerator == "kvm" ? "KVM" : "TCG";
  return "Last Started: " + last->started_at + " (" + firmware + ", " + accelerator + ")";
}

}  // namespace kestrum
