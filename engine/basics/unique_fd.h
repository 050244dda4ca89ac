#pragma once

#include <unistd.h>

#include <utility>

namespace kestrum {

// Owns one file descriptor and closes it when it goes out of scope. Errors of
// close(2) on this path are ignored: data that must reach the disk is flushed
// with fsync before the descriptor is dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : _fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      _fd = std::exchange(other._fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }
  void reset() {
    if (_fd >= 0) {
      ::close(_fd);
      _fd = -1;
    }
  }

 private:
  int _fd = -1;
};

}  // namespace kestrum
