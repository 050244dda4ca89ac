#pragma once

#include <optional>
#include <string_view>

namespace kestrum {

// The CPUs a cgroup v2 `cpu.max` text allows ("QUOTA PERIOD", in
// microseconds): the quota over the period, rounded up, at least 1; nullopt
// for "max" (no quota) or a text that does not read as one. Any thread.
std::optional<unsigned> cpus_of_cpu_max(std::string_view text);

// How many CPUs this process may use: those its affinity mask allows, fewer
// when its cgroup's `cpu.max` sets a smaller quota; at least 1. A container's
// quota and `taskset` both count, where the number of cores in the machine
// would not. Reads /proc and /sys on every call; never throws. Any thread.
unsigned usable_cpus();

}  // namespace kestrum
