#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

// A loop device over a backing file of its own, attached with losetup and
// detached again at the end: the only kind of block device a test may open.
namespace quillfen_test {

class LoopDevice {
 public:
  // Creates `backing` as a file of `size` zero bytes and attaches it, with
  // its partitions scanned when `partitions` is true (`losetup -P`: the kernel
  // then makes {device}p1 and so on for a partition table written onto it).
  // When the kernel refuses, device() is empty and refusal() says why.
  LoopDevice(const std::string& backing, std::int64_t size, bool partitions = false)
      : _backing(backing) {
    const int fd = ::open(backing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
      _refusal = "cannot create " + backing;
      if (fd >= 0)
        ::close(fd);
      return;
    }
    ::close(fd);
    const std::string command =
        std::string("losetup -f --show ") + (partitions ? "-P " : "") + "'" + backing + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    std::array<char, 256> chunk{};
    while (pipe && std::fgets(chunk.data(), chunk.size(), pipe.get()))
      output += chunk.data();
    const int status = pipe ? ::pclose(pipe.release()) : -1;
    while (!output.empty() && output.back() == '\n')
      output.pop_back();
    if (status != 0 || !output.starts_with("/dev/loop")) {
      _refusal = "losetup refused: " + output;
      return;
    }
    _device = output;
  }
  ~LoopDevice() {
    if (!_device.empty())
      std::system(("losetup -d " + _device + " >/dev/null 2>&1").c_str());
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& device() const { return _device; }
  const std::string& backing() const { return _backing; }
  const std::string& refusal() const { return _refusal; }

  // Puts the file `other` (which must exist) in this device's place, as a
  // stick swapped in the same slot: the same name and device number, a new
  // disk sequence number. False when the kernel refused; the device may then
  // be detached.
  bool swap_in(const std::string& other) {
    if (_device.empty() || std::system(("losetup -d " + _device + " 2>/dev/null").c_str()) != 0)
      return false;
    // The slot is free once the detach is through; retry briefly until then.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (std::system(("losetup " + _device + " '" + other + "' 2>/dev/null").c_str()) == 0) {
        _backing = other;
        return true;
      }
      ::usleep(20000);
    }
    return false;
  }

  // The device number of the attached device; 0 when none.
  dev_t number() const {
    struct stat st {};
    return !_device.empty() && ::stat(_device.c_str(), &st) == 0 ? st.st_rdev : 0;
  }

 private:
  std::string _backing;
  std::string _device;
  std::string _refusal;
};

}  // namespace quillfen_test

// Skips the test when the kernel gave no loop device.
#define REQUIRE_LOOP_DEVICE(loop)                             \
  do {                                                        \
    if ((loop).device().empty())                              \
      GTEST_SKIP() << "no loop device: " << (loop).refusal(); \
  } while (false)
