/*
 * Works out how many CPUs the process may use by taking the smaller of its affinity count and its
 * cgroup quota. A file that cannot be read gives an empty text, which ends up as no quota rather
 * than as an error.
 */
#include "engine/basics/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kestrum {

namespace {

std::optional<std::uint64_t> number_at(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits, so "max" and an empty text both give nullopt.
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The CPUs the affinity mask allows; the core count where it cannot be read.
unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  // This may be 0 when the count is unknown; usable_cpus raises it to 1.
  return std::thread::hardware_concurrency();
}

// The quota of this process's cgroup (v2: the "0::" line of /proc/self/cgroup),
// where it is set.
std::optional<unsigned> cgroup_cpus() {
  std::istringstream lines(file_text("/proc/self/cgroup"));
  // A line "0::/a/b" leads to /sys/fs/cgroup/a/b/cpu.max.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::"))
      return cpus_of_cpu_max(file_text("/sys/fs/cgroup" + line.substr(3) + "/cpu.max"));
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> cpus_of_cpu_max(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos)
    return std::nullopt;
  const std::optional<std::uint64_t> quota = number_at(text.substr(0, space));
  const std::optional<std::uint64_t> period = number_at(text.substr(space + 1));
  if (!quota || !period || *period == 0)
    return std::nullopt;
  // Rounds up: "150000 100000" gives 249999 / 100000 = 2, and a quota of 0 gives 1.
  const std::uint64_t cpus = std::max<std::uint64_t>((*quota + *period - 1) / *period, 1);
  // The cap keeps the value within unsigned.
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 20));
}

unsigned usable_cpus() {
  unsigned cpus = std::max(affinity_cpus(), 1u);
  if (const std::optional<unsigned> quota = cgroup_cpus())
    cpus = std::min(cpus, *quota);
  return cpus;
}

}  // namespace kestrum
