#pragma once

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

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

// Mounts a 16 MiB tmpfs named `source` at the folder `target` in a mount
// namespace of this process's own; false when this process is not root or
// the kernel refuses.
inline bool mount_private_tmpfs(const std::string& source, const std::string& target) {
  return ::geteuid() == 0 && enter_private_mounts() &&
         ::mount(source.c_str(), target.c_str(), "tmpfs", 0, "size=16m") == 0;
}

// Makes an ext4 file system on the whole of `device` (a loop device the test
// attached); false when mkfs fails.
inline bool make_ext4(const std::string& device) {
  return std::system(("mkfs.ext4 -q -F " + device + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives `device` (a loop device the test attached with its partitions
// scanned) one partition from 1 MiB to its end, added directly as partx
// does (no partition table is needed for it), and returns the partition's
// device ("{device}p1"); empty when the kernel refuses.
inline std::string make_one_partition(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::uint64_t bytes = 0;
  blkpg_partition partition{};
  blkpg_ioctl_arg request{};
  bool ok = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes > 2 * 1048576;
  partition.start = 1048576;
  partition.length = static_cast<long long>(bytes) - partition.start;
  partition.pno = 1;
  request.op = BLKPG_ADD_PARTITION;
  request.datalen = sizeof partition;
  request.data = &partition;
  ok = ok && ::ioctl(fd, BLKPG, &request) == 0;
  ::close(fd);
  const std::string name = device + "p1";
  struct stat st {};
  for (int i = 0; ok && i < 100 && ::stat(name.c_str(), &st) != 0; ++i)
    ::usleep(20000);
  return ok && ::stat(name.c_str(), &st) == 0 ? name : std::string();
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
