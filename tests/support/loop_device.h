#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

// A loop device over a backing file of its own, attached with losetup and
// detached again at the end: the only kind of block device a test may open.
namespace quillfen_test {

class LoopDevice {
 public:
  // Where the device is attached: the first free one, or one made for it
  // alone far above those (which a swap_in needs, so that no other test's
  // `losetup -f` takes the slot while it is empty).
  enum class Slot { first_free, of_its_own };

  // Creates `backing` as a file of `size` zero bytes and attaches it, with
  // its partitions scanned when `partitions` is true (`losetup -P`: the kernel
  // then makes {device}p1 and so on for a partition table written onto it).
  // When the kernel refuses, device() is empty and refusal() says why.
  LoopDevice(const std::string& backing, std::int64_t size, bool partitions = false,
             Slot slot = Slot::first_free)
      : _backing(backing) {
    const int fd = ::open(backing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
      _refusal = "cannot create " + backing;
      if (fd >= 0)
        ::close(fd);
      return;
    }
    ::close(fd);
    std::string where = "-f";
    if (slot == Slot::of_its_own) {
      _own_number = made_slot();
      if (_own_number < 0) {
        _refusal = "no loop device of its own";
        return;
      }
      where = "/dev/loop" + std::to_string(_own_number);
    }
    const std::string command = "losetup --show " + std::string(partitions ? "-P " : "") + where +
                                " '" + backing + "' 2>&1";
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
    if (_own_number >= 0) {
      const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
      // The removal waits for the detach to be through.
      for (int attempt = 0; control >= 0 && attempt < 50; ++attempt) {
        if (::ioctl(control, LOOP_CTL_REMOVE, _own_number) == 0 || errno != EBUSY)
          break;
        ::usleep(20000);
      }
      if (control >= 0)
        ::close(control);
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& device() const { return _device; }
  const std::string& backing() const { return _backing; }
  const std::string& refusal() const { return _refusal; }

  // Puts the file `other` (which must exist) in this device's place, as a
  // stick swapped in the same slot: the same name and device number, a new
  // disk sequence number. Only for a device of a slot of its own. False when
  // the kernel refused; the device is then detached.
  bool swap_in(const std::string& other) {
    if (_device.empty() || _own_number < 0 ||
        std::system(("losetup -d " + _device + " 2>/dev/null").c_str()) != 0)
      return false;
    // The slot is free once the detach is through; retry briefly until then.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (std::system(("losetup " + _device + " '" + other + "' 2>/dev/null").c_str()) == 0) {
        _backing = other;
        return true;
      }
      ::usleep(20000);
    }
    _device.clear();
    return false;
  }

  // The device number of the attached device; 0 when none.
  dev_t number() const {
    struct stat st {};
    return !_device.empty() && ::stat(_device.c_str(), &st) == 0 ? st.st_rdev : 0;
  }

 private:
  // Makes a loop device numbered far above the first free ones; its number,
  // or -1.
  static int made_slot() {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
      return -1;
    int number = -1;
    for (int attempt = 0; attempt < 64 && number < 0; ++attempt) {
      const int wanted = 4000 + (::getpid() + attempt * 61) % 4000;
      if (::ioctl(control, LOOP_CTL_ADD, wanted) == wanted)
        number = wanted;
    }
    ::close(control);
    return number;
  }

  int _own_number = -1;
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
