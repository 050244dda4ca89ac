#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "archive/directories.h"
#include "engine/engine_records.h"

namespace kestrum {

// The system calls by which the engine's reads and writes can fail for
// reasons outside its control: opening, reading and writing files (EIO,
// ENOSPC), flushing to the disk, moving between folders (EXDEV), asking for
// the free room, copying inside the kernel, making folders and removing
// files; and the clock, by which leftovers age. The engine makes them through
// one object that it is given, so that tests can fail them (or move the
// clock) on purpose. This class makes the real calls; a test derives from it
// and overrides what it changes. Each returns as the system call does, -1
// with errno set on failure. Any thread.
class FileOps {
 public:
  FileOps() = default;
  FileOps(const FileOps&) = default;
  FileOps& operator=(const FileOps&) = default;
  virtual ~FileOps() = default;

  virtual int fsync(int fd) const;
  virtual int statvfs(const std::string& path, struct statvfs& out) const;
  virtual int renameat2(int from_dir, const std::string& from, int to_dir, const std::string& to,
                        unsigned flags) const;
  virtual ssize_t copy_file_range(int in, int out, std::size_t size) const;
  virtual int open(const std::string& path, int flags, mode_t mode = 0) const;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) const;
  virtual ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) const;
  virtual ssize_t write(int fd, const void* data, std::size_t size) const;
  virtual int mkdir(const std::string& path, mode_t mode) const;
  virtual int unlink(const std::string& path) const;
  // The wall clock.
  virtual std::chrono::system_clock::time_point now() const;
};

// Thin wrappers over the POSIX calls the engine streams files with, made
// through `ops`. Each one retries on EINTR and throws
// KestrumError("{strerror}: {path}") naming the file or folder it failed on.
// Any thread.

// Opens `path` read-only.
UniqueFd open_for_reading(const std::string& path, const FileOps& ops);

// Opens `path`, following links, for reading when it is a regular file. The
// kind is checked before opening, so that no device or FIFO is ever opened,
// and again on the open descriptor, whose stat is stored in `st`. Throws
// KestrumError("Not a regular file: {path}"), or the system's message.
UniqueFd open_regular_file(const std::string& path, struct stat& st, const FileOps& ops);

// Opens `path` read-only when it is a regular file itself, not a link: for
// the files of the archive (stored images, parts, manifests, kept evidence),
// which the archive only ever holds as regular files. Opened without
// blocking, so that a FIFO or device put in place of one is refused at once
// instead of waiting for a writer. Throws KestrumError("Not a regular file:
// {path}"), or the system's message.
UniqueFd open_stored_file(const std::string& path, const FileOps& ops);

// Creates `path` write-only with `mode` (before the umask). With `exclusive`,
// an entry already there is an error; otherwise a file there is truncated.
UniqueFd create_file(const std::string& path, mode_t mode, bool exclusive, const FileOps& ops);

// fstat of an open descriptor.
struct stat stat_open_file(int fd, const std::string& path);

// Reads at most `size` bytes; returns 0 only at the end of the file.
std::size_t read_some(int fd, void* buffer, std::size_t size, const std::string& path,
                      const FileOps& ops);

// Writes all `size` bytes, going on after short writes; a write that takes
// nothing is an error (EIO).
void write_all(int fd, const void* data, std::size_t size, const std::string& path,
               const FileOps& ops);

// As write_all, with each call taking all that is left: for a descriptor
// opened with O_DIRECT, whose calls stay the whole sectors the caller
// aligned and gain nothing from pieces sized for the page cache.
void write_all_direct(int fd, const void* data, std::size_t size, const std::string& path,
                      const FileOps& ops);

// Flushes a file's data and metadata to the disk through `ops`.
void sync_file(int fd, const std::string& path, const FileOps& ops);

// Flushes a directory through `ops`, so that the entries created or renamed
// in it last.
void sync_directory(const std::string& path, const FileOps& ops);

// Gives the open file the permission bits and access/modification times of
// `from`.
void copy_mode_and_times(int fd, const struct stat& from, const std::string& path);

// The permission bits of a file the user makes, as cp or a shell gives them:
// 0666 less the process's umask, read without changing it.
mode_t new_file_mode();

// Gives the open file new_file_mode() as its permission bits, so that stored
// images and rebuilt copies get one mode however they arrived (copied,
// downloaded, or rebuilt from an image whose mode was narrower).
void set_new_file_mode(int fd, const std::string& path);

// Deletes the file at `path`; a missing file is no failure.
void remove_file(const std::string& path, const FileOps& ops);

// make_directories (archive/directories.h) with its mkdir calls made through
// `ops`.
std::vector<std::string> make_directories(const std::string& path, const FileOps& ops);

// The absolute path of `path` with every link resolved, or nullopt when it
// does not exist.
std::optional<std::string> resolved_path(const std::string& path);

// stat(2) following links, or nullopt when nothing is there (ENOENT, ENOTDIR,
// ELOOP). Other failures throw.
std::optional<struct stat> stat_if_exists(const std::string& path);

}  // namespace kestrum
