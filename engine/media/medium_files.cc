/*
 * Opens, creates and checks names on a mounted medium so that no step leaves it. A caller opens
 * the top folder, walks from it to a folder, then opens or creates files by name in that folder;
 * below the top, each open goes through one openat2 wrapper with the same restrictions. Files are
 * checked again on the descriptor, since a name can change after it was looked at. The last two
 * functions use a descriptor's mount id to tell whether its file system is still mounted.
 */
#include "engine/media/medium_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "archive/errors.h"

namespace kestrum {
namespace {

constexpr std::uint64_t STAY_ON_MEDIUM =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

// The structure starts zeroed because the kernel rejects values it does not expect, and the mode
// must be 0 unless a file is created. On failure -1 is returned and errno is left for the caller
// to sort out.
int open_beneath(int folder, const std::string& name, std::uint64_t flags, std::uint64_t mode) {
  open_how how{};
  how.flags = flags;
  how.mode = mode;
  how.resolve = STAY_ON_MEDIUM;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

[[noreturn]] void refuse_file(const std::string& shown, const std::string& medium) {
  throw KestrumError("Not a regular file on " + medium + ": " + shown);
}

mode_t file_kind(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw_system_error(errno, shown);
  return st.st_mode;
}

// Checks what was opened and lets reads and writes wait for the medium again.
UniqueFd regular_and_blocking(int fd, const std::string& shown, const std::string& medium) {
  // Owned before the checks, so a throw below still closes it.
  UniqueFd file(fd);
  if (!S_ISREG(file_kind(file.get(), shown)))
    refuse_file(shown, medium);
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw_system_error(errno, shown);
  return file;
}

// The components of `dir`, "." and empty ones dropped.
std::vector<std::string> folder_components(const std::string& dir, const std::string& medium) {
  const auto refuse = [&] { throw KestrumError("Not a folder on " + medium + ": " + dir); };
  if (dir.starts_with("/"))
    refuse();
  std::vector<std::string> parts;
  std::istringstream text(dir);
  for (std::string part; std::getline(text, part, '/');) {
    // Refused, not resolved: even "a/../b" fails, while "isos//./new" becomes "isos" and "new".
    if (part == "..")
      refuse();
    if (!part.empty() && part != ".")
      parts.push_back(part);
  }
  return parts;
}

}  // namespace

UniqueFd open_medium_top(const std::string& mount_point) {
  UniqueFd top(::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top)
    throw_system_error(errno, mount_point);
  return top;
}

UniqueFd open_medium_folder(int top, const std::string& dir, const std::string& medium,
                            bool create) {
  UniqueFd folder(::dup(top));
  if (!folder)
    throw_system_error(errno, dir);
  // One component at a time, each opened from the folder before it, so a missing one is made
  // inside a parent already checked.
  for (const std::string& part : folder_components(dir, medium)) {
    int next = open_beneath(folder.get(), part, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (next < 0 && errno == ENOENT) {
      if (!create)
        return UniqueFd();
      // EEXIST means that something else made the name meanwhile; the open that follows decides
      // whether it is a folder.
      if (::mkdirat(folder.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
        throw_system_error(errno, dir);
      next = open_beneath(folder.get(), part, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    }
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR || errno == EXDEV))
      throw KestrumError("Not a folder on " + medium + ": " + dir);
    if (next < 0)
      throw_system_error(errno, dir);
    folder = UniqueFd(next);
  }
  return folder;
}

std::optional<struct stat> medium_entry(int folder, const std::string& name,
                                        const std::string& shown) {
  struct stat st {};
  // A link is reported as a link, not as its target, so the S_ISREG test in
  // require_regular_or_absent refuses it.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return st;
  if (errno == ENOENT)
    return std::nullopt;
  throw_system_error(errno, shown);
}

void require_regular_or_absent(int folder, const std::string& name, const std::string& shown,
                               const std::string& medium) {
  const std::optional<struct stat> st = medium_entry(folder, name, shown);
  if (st && !S_ISREG(st->st_mode))
    refuse_file(shown, medium);
}

std::optional<UniqueFd> open_medium_file(int folder, const std::string& name,
                                         const std::string& shown, const std::string& medium) {
  // A device is never opened at all: opening one can act on it.
  require_regular_or_absent(folder, name, shown, medium);
  // The name may have changed since the check above: O_NONBLOCK keeps a FIFO put there from
  // hanging the open, and regular_and_blocking then tests the file really opened.
  const int fd = open_beneath(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT)
    return std::nullopt;
  if (fd < 0 && (errno == ELOOP || errno == EXDEV))
    refuse_file(shown, medium);
  if (fd < 0)
    throw_system_error(errno, shown);
  return regular_and_blocking(fd, shown, medium);
}

UniqueFd create_medium_file(int folder, const std::string& name, const std::string& shown,
                            const std::string& medium) {
  require_regular_or_absent(folder, name, shown, medium);
  // A file left there is replaced, never written through: it may be a hard
  // link to another file on the medium.
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
    throw_system_error(errno, shown);
  // O_EXCL makes this fail if the name is taken again after the removal, so an existing file is
  // not opened for writing.
  const int fd =
      open_beneath(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0)
    throw_system_error(errno, shown);
  return regular_and_blocking(fd, shown, medium);
}

std::string mount_id_of(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string word;
  std::string mount_id;
  while (info >> word)
    if (word == "mnt_id:" && info >> mount_id)
      break;
  return mount_id;
}

// A descriptor keeps its mount id after a lazy unmount, but the table no longer lists that id.
bool medium_still_mounted(int fd) {
  const std::string mount_id = mount_id_of(fd);
  if (mount_id.empty())
    return true;  // no way to tell: assume it is there, as before
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  // The space ends the id, so 36 does not match the line of mount 360.
  while (std::getline(table, line))
    if (line.starts_with(mount_id + " "))
      return true;
  return false;
}

}  // namespace kestrum
