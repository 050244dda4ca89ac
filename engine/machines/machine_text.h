#pragma once

#include <optional>
#include <string>

#include "index/boot_table.h"

namespace kestrum {

// "Last Started: {time} ({BIOS|UEFI}, {KVM|TCG})" for the item's last start
// in a virtual machine, or "Last Started: never". Any thread.
std::string last_started_line(const std::optional<BootRecord>& last);

}  // namespace kestrum
