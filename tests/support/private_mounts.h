#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Mounts a test makes in a mount namespace of its own, so that nothing it
// mounts is seen by the rest of the machine.
namespace quillfen_test {

// Gives this process a mount namespace of its own whose mounts do not
// propagate back; false when the kernel refuses. Call it before any thread
// starts.
inline bool enter_private_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Makes an ext4 file system on the whole of `device` (a loop device the test
// attached); false when mkfs fails.
inline bool make_ext4(const std::string& device) {
  return std::system(("mkfs.ext4 -q -F " + device + " >/dev/null 2>&1").c_str()) == 0;
}

// One mount, made at `target` (created when missing) and taken away again at
// the end unless it is gone already. ok() says whether it was made.
class Mount {
 public:
  Mount(const std::string& source, const std::string& target, const std::string& type)
      : _target(target) {
    std::error_code ignored;
    std::filesystem::create_directories(target, ignored);
    _made = ::mount(source.c_str(), target.c_str(), type.c_str(), 0, nullptr) == 0;
  }
  ~Mount() {
    if (_made)
      ::umount2(_target.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool ok() const { return _made; }

 private:
  std::string _target;
  bool _made = false;
};

}  // namespace quillfen_test
