/*
 * Holds a file under a private name in a folder until it is renamed to its final name, given back
 * or removed. An object creates the file, adopts an existing one or takes over a descriptor the
 * caller already has; from then on a non-empty private name means there is still something to
 * publish or clean up. Because a name can come to mean another file, it is compared with the open
 * descriptor before publishing or unlinking. An exclusive flock tells a live owner's file from a
 * leftover, which remove_stale_staging deletes.
 */
#include "engine/storing/staging_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "engine/basics/file_ops.h"

namespace kestrum {

namespace {

constexpr std::string_view MARK = ".staging-";
// One hex digit for each four bits of the 64-bit value in random_token; is_staging_name relies on
// this exact length to find the mark.
constexpr std::size_t TOKEN_DIGITS = 16;

// "." + name + MARK: the private names made for `name` start with this. The
// name is cut so that the whole private name fits in NAME_MAX bytes.
std::string private_prefix(const std::string& name) {
  // With Linux's NAME_MAX of 255 this is 255 - 1 - 9 - 16 = 229 bytes, so names that agree in
  // their first 229 bytes share one prefix.
  const std::size_t room = NAME_MAX - 1 - MARK.size() - TOKEN_DIGITS;
  return "." + name.substr(0, room) + std::string(MARK);
}

// True for the private names of staging files.
bool is_staging_name(std::string_view entry) {
  // The shortest private name has 1 + 9 + 16 = 26 bytes; checking this first keeps the
  // subtractions below from wrapping around.
  if (entry.size() < 1 + MARK.size() + TOKEN_DIGITS || entry.front() != '.')
    return false;
  const std::string_view token = entry.substr(entry.size() - TOKEN_DIGITS);
  const std::string_view mark =
      entry.substr(entry.size() - TOKEN_DIGITS - MARK.size(), MARK.size());
  return mark == MARK && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Renames within one folder without replacing anything.
int rename_noreplace(int dir, const std::string& from, const std::string& to, const FileOps& ops) {
  if (ops.renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
    return 0;
  // These errors can mean that the kernel or file system lacks the call or the flag. linkat
  // replaces nothing either, as it fails with EEXIST on a taken name, but the file has both names
  // until the unlink.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return errno;
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0)
    return errno;
  return ::unlinkat(dir, from.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace

std::string random_token() {
  std::uint64_t value = 0;
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(&value) + got, sizeof value - got, 0);
    if (n < 0 && errno != EINTR)
      throw_system_error(errno, "getrandom");
    if (n > 0)
      got += static_cast<std::size_t>(n);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string token(TOKEN_DIGITS, '0');
  for (std::size_t i = 0; i < TOKEN_DIGITS; ++i) {
    // Lowest four bits first: 0x1f gives f, 1 and then fourteen zeros.
    token[i] = DIGITS[value & 0xf];
    value >>= 4;
  }
  return token;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A symbolic link under the name is compared as itself, never as its target, and a name that
// cannot be looked up counts as no match.
bool names_open_file(int dir, const std::string& entry, int fd) {
  struct stat named {};
  struct stat open {};
  return ::fstatat(dir, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open) == 0 && same_file(named, open);
}

void lock_exclusive(int fd, const std::string& shown) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      throw_system_error(errno, shown);
  }
}

UniqueFd open_directory(const std::string& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw_system_error(errno, folder);
  return UniqueFd(fd);
}

StagingFile::StagingFile(UniqueFd dir, UniqueFd file, std::string folder, std::string private_name,
                         std::string shown, const FileOps& ops)
    : _dir(std::move(dir)),
      _file(std::move(file)),
      _folder(std::move(folder)),
      _private_name(std::move(private_name)),
      _shown(std::move(shown)),
      _ops(&ops) {}

StagingFile::StagingFile(const std::string& folder, const std::string& name, std::string shown,
                         mode_t mode, const FileOps& ops)
    : _folder(folder), _shown(std::move(shown)), _ops(&ops) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    throw_system_error(errno, _shown);
  _dir = UniqueFd(dir);
  const std::string prefix = private_prefix(name);
  for (;;) {
    std::string candidate = prefix + random_token();
    const int fd = ::openat(_dir.get(), candidate.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      // O_EXCL makes a taken name fail instead of opening it, so a clash only costs another token.
      if (errno == EEXIST || errno == EINTR)
        continue;
      throw_system_error(errno, _shown);
    }
    UniqueFd file(fd);
    lock_exclusive(file.get(), _shown);
    // A sweep in another process may have taken the file for a leftover in
    // the moment before it was locked; then make another.
    if (!names_open_file(_dir.get(), candidate, file.get()))
      continue;
    _file = std::move(file);
    _private_name = std::move(candidate);
    return;
  }
}

std::optional<StagingFile> StagingFile::adopt(const std::string& folder, const std::string& name,
                                              const struct stat& expected, std::string shown,
                                              const FileOps& ops) {
  UniqueFd dir = open_directory(folder);
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link; the
  // checks below then look at the descriptor, not the name.
  const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  UniqueFd file(fd);
  struct stat st {};
  // Held by another process, or not that one file with one name: copy it
  // instead of taking it.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !same_file(st, expected) ||
      st.st_nlink != 1 || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::nullopt;
  }
  const std::string private_name = private_prefix(name) + random_token();
  if (const int err = rename_noreplace(dir.get(), name, private_name, ops); err != 0)
    throw_system_error(err, join_path(folder, name));
  if (!names_open_file(dir.get(), private_name, file.get())) {
    // Another file took the name between the check and the rename: give it
    // its name back.
    if (const int err = rename_noreplace(dir.get(), private_name, name, ops); err != 0)
      throw_system_error(err, join_path(folder, name));
    return std::nullopt;
  }
  StagingFile adopted(std::move(dir), std::move(file), folder, private_name, std::move(shown), ops);
  // Makes the destructor rename the file back instead of unlinking it; files from the constructor
  // or take_locked leave this empty.
  adopted._adopted_name = name;
  return adopted;
}

StagingFile StagingFile::take_locked(const std::string& folder, const std::string& name,
                                     const std::string& final_name, UniqueFd file,
                                     std::string shown, const FileOps& ops) {
  UniqueFd dir = open_directory(folder);
  if (!names_open_file(dir.get(), name, file.get()))
    throw KestrumError("File changed while it was being ingested: " + shown);
  // Built from the final name, so that remove_stale_staging called for that name also finds this
  // file should its owner die.
  const std::string private_name = private_prefix(final_name) + random_token();
  if (const int err = rename_noreplace(dir.get(), name, private_name, ops); err != 0)
    throw_system_error(err, shown);
  return StagingFile(std::move(dir), std::move(file), folder, private_name, std::move(shown), ops);
}

// The source's private name is emptied explicitly, as a moved-from string need not be empty, and
// the empty name is what stops its destructor.
StagingFile::StagingFile(StagingFile&& other) noexcept
    : _dir(std::move(other._dir)),
      _file(std::move(other._file)),
      _folder(std::move(other._folder)),
      _private_name(std::exchange(other._private_name, {})),
      _adopted_name(std::move(other._adopted_name)),
      _shown(std::move(other._shown)),
      _ops(other._ops) {}

StagingFile::~StagingFile() {
  if (_private_name.empty() || !names_open_file(_dir.get(), _private_name, _file.get()))
    return;
  // An adopted file is never removed here: it gets its name back, or, when
  // that name was taken meanwhile, stays under its private one.
  if (!_adopted_name.empty()) {
    rename_noreplace(_dir.get(), _private_name, _adopted_name, *_ops);
    return;
  }
  ::unlinkat(_dir.get(), _private_name.c_str(), 0);
}

void StagingFile::_require_still_named() const {
  if (_private_name.empty() || !names_open_file(_dir.get(), _private_name, _file.get()))
    throw KestrumError("File changed while it was being ingested: " + _shown);
}

std::optional<std::string> StagingFile::publish_new(int folder_dir, const std::string& folder,
                                                    const std::string& name, Numbering numbering,
                                                    const FileOps& ops) {
  _require_still_named();
  const auto taken =
      rename_to_free_name(_dir.get(), _private_name, folder_dir, folder, name, numbering, ops);
  if (!taken)
    return std::nullopt;
  try {
    sync_file(folder_dir, folder, ops);
  } catch (...) {
    // The new name may not last: the file goes back under its private name,
    // to be removed as any file that was never published.
    ops.renameat2(folder_dir, *taken, _dir.get(), _private_name, RENAME_NOREPLACE);
    throw;
  }
  // Cleared only once the folder is flushed, so that after a failed flush the destructor still
  // cleans up.
  _private_name.clear();
  return join_path(folder, *taken);
}

void StagingFile::publish_over(const std::string& name, const FileOps& ops) {
  _require_still_named();
  if (ops.renameat2(_dir.get(), _private_name, _dir.get(), name, 0) != 0)
    throw_system_error(errno, _shown);
  // Cleared before the flush, unlike in publish_new: the rename has already replaced the old file
  // and cannot be undone, so a failed flush throws but leaves the new file in place.
  _private_name.clear();
  sync_file(_dir.get(), _folder, ops);
}

// Unlike the destructor, removes an adopted file too and reports a failed unlink, keeping the
// private name in that case. A file already gone, or whose name now belongs to another, counts as
// discarded.
void StagingFile::discard() {
  if (_private_name.empty())
    return;
  if (names_open_file(_dir.get(), _private_name, _file.get()) &&
      ::unlinkat(_dir.get(), _private_name.c_str(), 0) != 0 && errno != ENOENT) {
    throw_system_error(errno, _shown);
  }
  _private_name.clear();
}

void remove_stale_staging(const std::string& folder, const std::optional<std::string>& name) {
  // Cleaning up is best effort: whatever cannot be opened, checked or locked is skipped without an
  // error.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0)
    return;
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // On success the stream owns dir_fd and closes it, so only a failure here needs the close by
  // hand.
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(dir_fd));
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  const std::string prefix = name ? private_prefix(*name) : std::string();
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string entry_name = entry->d_name;
    if (!is_staging_name(entry_name) || (name && !entry_name.starts_with(prefix)))
      continue;
    const int fd =
        ::openat(dir_fd, entry_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    UniqueFd file(fd);
    struct stat st {};
    // A live owner holds the lock; a lock taken here keeps an owner that has
    // just created the file from using it until it is gone.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
      continue;
    // The owner may have published the file and released its lock since the open above, so the
    // name is checked again. The lock is held until file closes at the end of the pass, after the
    // unlink.
    if (names_open_file(dir_fd, entry_name, fd))
      ::unlinkat(dir_fd, entry_name.c_str(), 0);
  }
}

}  // namespace kestrum
