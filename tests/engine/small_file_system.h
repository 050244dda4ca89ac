#pragma once

// A small file system of its own for a test, so that running out of space can
// be provoked without filling the machine's disk: a tmpfs mounted in a fresh
// mount namespace of a child process, seen by that process only.

#include <sched.h>
#include <sys/mount.h>

#include <cstdint>
#include <string>

namespace kestrum::engine_test {

// Call in a forked child only (it must be single-threaded). Mounts a tmpfs of
// `bytes` at the existing folder `at`; false where the system does not allow
// it (no privilege for mount namespaces), and the test should then skip.
inline bool mount_small_tmpfs(const std::string& at, std::int64_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0)
    return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// The report of a child that could not mount its file system.
inline const std::string NO_MOUNT = "cannot mount a small file system here";

}  // namespace kestrum::engine_test
