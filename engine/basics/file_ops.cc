#include "engine/basics/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "archive/errors.h"
#include "archive/path_text.h"

namespace kestrum {

int FileOps::fsync(int fd) const {
  return ::fsync(fd);
}

int FileOps::statvfs(const std::string& path, struct statvfs& out) const {
  return ::statvfs(path.c_str(), &out);
}

int FileOps::renameat2(int from_dir, const std::string& from, int to_dir, const std::string& to,
                       unsigned flags) const {
  return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags);
}

ssize_t FileOps::copy_file_range(int in, int out, std::size_t size) const {
  return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
}

int FileOps::open(const std::string& path, int flags, mode_t mode) const {
  return ::open(path.c_str(), flags, mode);
}

ssize_t FileOps::read(int fd, void* buffer, std::size_t size) const {
  return ::read(fd, buffer, size);
}

ssize_t FileOps::pread(int fd, void* buffer, std::size_t size, off_t offset) const {
  return ::pread(fd, buffer, size, offset);
}

ssize_t FileOps::write(int fd, const void* data, std::size_t size) const {
  return ::write(fd, data, size);
}

int FileOps::mkdir(const std::string& path, mode_t mode) const {
  return ::mkdir(path.c_str(), mode);
}

int FileOps::unlink(const std::string& path) const {
  return ::unlink(path.c_str());
}

std::chrono::system_clock::time_point FileOps::now() const {
  return std::chrono::system_clock::now();
}

UniqueFd open_for_reading(const std::string& path, const FileOps& ops) {
  int fd;
  do {
    fd = ops.open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw_system_error(errno, path);
  return UniqueFd(fd);
}

UniqueFd open_regular_file(const std::string& path, struct stat& st, const FileOps& ops) {
  const auto refuse = [&path] { throw KestrumError("Not a regular file: " + path); };
  if (::stat(path.c_str(), &st) != 0)
    throw_system_error(errno, path);
  if (!S_ISREG(st.st_mode))
    refuse();
  int fd;
  do {
    fd = ops.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw_system_error(errno, path);
  UniqueFd file(fd);
  st = stat_open_file(file.get(), path);
  if (!S_ISREG(st.st_mode))
    refuse();
  return file;
}

UniqueFd open_stored_file(const std::string& path, const FileOps& ops) {
  int fd;
  do {
    fd = ops.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // O_NOFOLLOW answers ELOOP for a link at the final component.
  if (fd < 0 && errno == ELOOP)
    throw KestrumError("Not a regular file: " + path);
  if (fd < 0)
    throw_system_error(errno, path);
  UniqueFd file(fd);
  if (!S_ISREG(stat_open_file(file.get(), path).st_mode))
    throw KestrumError("Not a regular file: " + path);
  // Reads should wait for the disk as usual.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw_system_error(errno, path);
  return file;
}

UniqueFd create_file(const std::string& path, mode_t mode, bool exclusive, const FileOps& ops) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = ops.open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw_system_error(errno, path);
  return UniqueFd(fd);
}

struct stat stat_open_file(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw_system_error(errno, path);
  return st;
}

std::size_t read_some(int fd, void* buffer, std::size_t size, const std::string& path,
                      const FileOps& ops) {
  for (;;) {
    const ssize_t got = ops.read(fd, buffer, size);
    if (got >= 0)
      return static_cast<std::size_t>(got);
    if (errno != EINTR)
      throw_system_error(errno, path);
  }
}

namespace {

// Bytes per write(2) call. Measured writing a multi-gigabyte file on ext4
// (kernel 6.18, in a VM): calls of 256 KiB and more, which get larger
// page-cache folios, cost two to eight times the CPU time of calls of 64 or
// 128 KiB, nearly all of it copying into the freshly allocated pages, and
// varied widely from run to run; 128 KiB stayed at the low end. Callers keep
// their larger buffers; only the calls are cut.
constexpr std::size_t WRITE_PIECE = 128 * 1024;

// The one write loop: calls of at most `piece` bytes until all are written.
void write_in_pieces(int fd, const void* data, std::size_t size, const std::string& path,
                     const FileOps& ops, std::size_t piece) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ops.write(fd, next, std::min(size, piece));
    if (put < 0) {
      if (errno == EINTR)
        continue;
      throw_system_error(errno, path);
    }
    // write(2) returns 0 only for a zero-length request; guard anyway so a
    // broken file system cannot make this loop spin.
    if (put == 0)
      throw_system_error(EIO, path);
    next += put;
    size -= static_cast<std::size_t>(put);
  }
}

}  // namespace

void write_all(int fd, const void* data, std::size_t size, const std::string& path,
               const FileOps& ops) {
  write_in_pieces(fd, data, size, path, ops, WRITE_PIECE);
}

void write_all_direct(int fd, const void* data, std::size_t size, const std::string& path,
                      const FileOps& ops) {
  write_in_pieces(fd, data, size, path, ops, size);
}

void sync_file(int fd, const std::string& path, const FileOps& ops) {
  int rc;
  do {
    rc = ops.fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    throw_system_error(errno, path);
}

void sync_directory(const std::string& path, const FileOps& ops) {
  int fd;
  do {
    fd = ops.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw_system_error(errno, path);
  UniqueFd dir(fd);
  sync_file(dir.get(), path, ops);
}

void copy_mode_and_times(int fd, const struct stat& from, const std::string& path) {
  if (::fchmod(fd, from.st_mode & 07777) != 0)
    throw_system_error(errno, path);
  const struct timespec times[2] = {from.st_atim, from.st_mtim};
  if (::futimens(fd, times) != 0)
    throw_system_error(errno, path);
}

mode_t new_file_mode() {
  // The kernel reports the umask in /proc/self/status; calling umask(2) to
  // read it would change it for a moment under every other thread.
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      found = std::sscanf(line, "Umask: %o", &value) == 1;
      if (found)
        mask = static_cast<mode_t>(value);
    }
    std::fclose(status);
    if (found)
      return 0666 & ~mask & 07777;
  }
  mask = ::umask(mask);
  ::umask(mask);
  return 0666 & ~mask;
}

void set_new_file_mode(int fd, const std::string& path) {
  if (::fchmod(fd, new_file_mode()) != 0)
    throw_system_error(errno, path);
}

void remove_file(const std::string& path, const FileOps& ops) {
  if (ops.unlink(path) != 0 && errno != ENOENT)
    throw_system_error(errno, path);
}

std::vector<std::string> make_directories(const std::string& path, const FileOps& ops) {
  return make_directories(
      path, [&ops](const std::string& folder, mode_t mode) { return ops.mkdir(folder, mode); });
}

std::optional<std::string> resolved_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real)
    return std::nullopt;
  return std::string(real.get());
}

std::optional<struct stat> stat_if_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return st;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
    return std::nullopt;
  throw_system_error(errno, path);
}

}  // namespace kestrum
