#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrum {

// Whether this process can run virtual machines with KVM: /dev/kvm opens
// for reading and writing and answers as KVM does. Never throws. Any thread.
bool kvm_available();

// The memory the machine has free for new work, in MiB (MemAvailable in
// /proc/meminfo), or nullopt when it cannot be read. Never throws. Any thread.
std::optional<std::int64_t> free_memory_mib();

// The path of the executable `name` in a folder of PATH (the default search
// path when PATH is unset), or nullopt when there is none. Never throws.
// Any thread.
std::optional<std::string> find_program(const std::string& name);

}  // namespace kestrum
