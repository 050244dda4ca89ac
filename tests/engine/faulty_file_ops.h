#pragma once

// File-system calls that fail on purpose, for the engine to be given in place
// of the real ones: so that a flush error, a move between file systems or a
// full disk can be provoked on any machine, at an exact step.

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/basics/file_ops.h"

namespace kestrum::engine_test {

// The path that the open descriptor `fd` names now, as the kernel shows it.
inline std::string path_of_descriptor(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

// Whether `path` is `folder` or lies below it. An empty folder holds nothing.
inline bool lies_in(const std::string& path, const std::string& folder) {
  return !folder.empty() && (path == folder || path.starts_with(folder + "/"));
}

// The real calls, except that: the folder `foreign` acts as another file
// system (renames and kernel copies between it and anything else fail with
// EXDEV); fsync of `failing_sync` or anything below it fails with
// `sync_error`; reads (positioned or not, and kernel copies) from `failing_read` or anything
// below it fail with EIO; writes (and kernel copies) into `full` or anything
// below it take `room` bytes in all, then fail with ENOSPC, as a disk that
// fills up part-way; statvfs reports `free_bytes` of room when set; and the
// clock shows `clock` when set. Folders are given with every link resolved,
// as the kernel names descriptors. `crossings` counts the calls refused with
// EXDEV, `written` the bytes the full folder took.
class FaultyFileOps : public FileOps {
 public:
  std::string foreign;
  mutable std::atomic<int> crossings = 0;
  std::string failing_sync;
  int sync_error = EIO;
  std::optional<std::int64_t> free_bytes;
  std::string failing_read;
  std::string full;
  std::int64_t room = 0;
  mutable std::atomic<std::int64_t> written = 0;
  std::optional<std::chrono::system_clock::time_point> clock;

  ssize_t read(int fd, void* buffer, std::size_t size) const override {
    if (lies_in(path_of_descriptor(fd), failing_read)) {
      errno = EIO;
      return -1;
    }
    return FileOps::read(fd, buffer, size);
  }

  ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) const override {
    if (lies_in(path_of_descriptor(fd), failing_read)) {
      errno = EIO;
      return -1;
    }
    return FileOps::pread(fd, buffer, size, offset);
  }

  ssize_t write(int fd, const void* data, std::size_t size) const override {
    return _within_room(fd, size, [&](std::size_t take) { return FileOps::write(fd, data, take); });
  }

  std::chrono::system_clock::time_point now() const override {
    return clock ? *clock : FileOps::now();
  }

  int fsync(int fd) const override {
    if (lies_in(path_of_descriptor(fd), failing_sync)) {
      errno = sync_error;
      return -1;
    }
    return FileOps::fsync(fd);
  }

  int statvfs(const std::string& path, struct statvfs& out) const override {
    const int rc = FileOps::statvfs(path, out);
    if (rc == 0 && free_bytes)
      out.f_bavail = static_cast<fsblkcnt_t>(*free_bytes) / out.f_frsize;
    return rc;
  }

  int renameat2(int from_dir, const std::string& from, int to_dir, const std::string& to,
                unsigned flags) const override {
    if (_across(from_dir, to_dir)) {
      ++crossings;
      errno = EXDEV;
      return -1;
    }
    return FileOps::renameat2(from_dir, from, to_dir, to, flags);
  }

  ssize_t copy_file_range(int in, int out, std::size_t size) const override {
    if (_across(in, out)) {
      ++crossings;
      errno = EXDEV;
      return -1;
    }
    if (lies_in(path_of_descriptor(in), failing_read)) {
      errno = EIO;
      return -1;
    }
    return _within_room(out, size,
                        [&](std::size_t take) { return FileOps::copy_file_range(in, out, take); });
  }

 private:
  // Makes the write of `size` bytes into `fd` by `put(bytes)`, cut to the
  // room left when `fd` lies in the full folder, failing with ENOSPC once
  // none is left.
  template <typename Put>
  ssize_t _within_room(int fd, std::size_t size, const Put& put) const {
    if (!lies_in(path_of_descriptor(fd), full))
      return put(size);
    const std::int64_t left = std::max<std::int64_t>(room - written, 0);
    if (left == 0 && size > 0) {
      errno = ENOSPC;
      return -1;
    }
    const ssize_t done = put(std::min<std::size_t>(size, static_cast<std::size_t>(left)));
    if (done > 0)
      written += done;
    return done;
  }

  bool _across(int a, int b) const {
    return lies_in(path_of_descriptor(a), foreign) != lies_in(path_of_descriptor(b), foreign);
  }
};

}  // namespace kestrum::engine_test
