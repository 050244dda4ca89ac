/*
 * Asks the host what a virtual machine depends on: a working KVM device, available memory and
 * installed programs. The functions share no state and look afresh on each call, so an answer can
 * be out of date by the time it is used.
 */
#include "engine/machines/host_checks.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/engine_records.h"

namespace kestrum {

bool kvm_available() {
  const UniqueFd kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
  // Something else put in its place (a bind mount of /dev/null) opens but
  // does not answer.
  return kvm && ::ioctl(kvm.get(), KVM_GET_API_VERSION, 0) == KVM_API_VERSION;
}

std::optional<std::int64_t> free_memory_mib() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string key;
    std::int64_t kib = 0;
    // The line "MemAvailable: 8388608 kB" gives 8192 MiB. Other lines fail the key comparison or
    // have no number in second place.
    if (fields >> key >> kib && key == "MemAvailable:")
      return kib / 1024;
  }
  return std::nullopt;
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry in PATH stands for the current folder.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    struct stat found {};
    // Folders usually have execute permission too, hence the test for a regular file.
    if (::stat(candidate.c_str(), &found) == 0 && S_ISREG(found.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace kestrum
