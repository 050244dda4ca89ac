#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "engine/storing/claim_name.h"

namespace kestrum {

// A file written under a private name in a folder and put under its final
// name only once it is complete. The private name,
// ".{name}.staging-{16 hex digits}", is created with O_EXCL, so no other
// process can take it, and the file stays locked (flock) while this object
// lives, so that remove_stale_staging in another process leaves it alone.
// Every step works on the open descriptor and the folder's descriptor, never
// on a path text that another process could point elsewhere. Messages name
// `shown`, the path the file stands for (its final or nominal path), as if the
// file were written there. Unless published, the file is removed when the
// object goes. Renames go through the `ops` it is made with, which must
// outlive it; the private file is made beneath the folder's descriptor, which
// the seam's open by path cannot do. One thread at a time.
class StagingFile {
 public:
  // Creates the file in `folder` for the final name `name` with `mode`
  // (before the umask), readable and writable. Throws
  // KestrumError("{strerror}: {shown}") when it cannot be created.
  StagingFile(const std::string& folder, const std::string& name, std::string shown, mode_t mode,
              const FileOps& ops);

  // Takes over the file named `name` in `folder`: renames it to a private
  // name when it is the regular file `expected` (its stat, taken from an
  // open descriptor) with no other name and no other process holding it.
  // Returns nullopt, leaving the file where it was, when it is not. Unless
  // published or discarded, an adopted file gets its name back when the
  // object goes (when nothing has taken the name meanwhile). Throws
  // KestrumError naming the file when the rename fails.
  static std::optional<StagingFile> adopt(const std::string& folder, const std::string& name,
                                          const struct stat& expected, std::string shown,
                                          const FileOps& ops);

  // Takes over the file named `name` in `folder`, which the caller has open
  // as `file` and holds locked: renames it to a private name for the final
  // name `final_name`, keeping the lock. Throws KestrumError("File changed
  // while it was being ingested: {shown}") when `name` no longer leads to
  // `file`, or KestrumError naming `shown` when the rename fails.
  static StagingFile take_locked(const std::string& folder, const std::string& name,
                                 const std::string& final_name, UniqueFd file, std::string shown,
                                 const FileOps& ops);

  ~StagingFile();
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  int fd() const { return _file.get(); }
  const std::string& shown() const { return _shown; }

  // Moves the file into `folder` (open as `folder_dir`, named `folder` in
  // messages) under the first free candidate for `name` (claim_name.h) and
  // returns its path text there; nothing there is replaced. Returns nullopt,
  // changing nothing, when `folder` is on another file system. The file's
  // data must already be on the disk; the folder is flushed here, and when
  // that fails the file is moved back under its private name before the
  // failure passes on. Renames and flushes through `ops`.
  std::optional<std::string> publish_new(int folder_dir, const std::string& folder,
                                         const std::string& name, Numbering numbering,
                                         const FileOps& ops);

  // Renames the file over `name` in its own folder, replacing an older file
  // there in one step, and flushes the folder, both through `ops`. The
  // file's data must already be on the disk.
  void publish_over(const std::string& name, const FileOps& ops);

  // Removes the file now. Throws KestrumError naming `shown` on failure.
  void discard();

 private:
  StagingFile(UniqueFd dir, UniqueFd file, std::string folder, std::string private_name,
              std::string shown, const FileOps& ops);

  void _require_still_named() const;

  UniqueFd _dir;
  UniqueFd _file;
  std::string _folder;
  std::string _private_name;  // empty once published or removed
  std::string _adopted_name;  // the name an adopted file had
  std::string _shown;
  const FileOps* _ops;
};

// 16 random hexadecimal digits, for private names that no other process
// takes. Throws KestrumError when the system gives no random bytes. Any
// thread.
std::string random_token();

// Whether `a` and `b` are the status of one file. Any thread.
bool same_file(const struct stat& a, const struct stat& b);

// Whether `entry` in the folder open as `dir` is still the open file `fd`.
// Any thread.
bool names_open_file(int dir, const std::string& entry, int fd);

// Waits for an exclusive flock on `fd`; throws KestrumError naming `shown`.
void lock_exclusive(int fd, const std::string& shown);

// Opens `folder` as a directory descriptor for the *at calls. Throws
// KestrumError naming it.
UniqueFd open_directory(const std::string& folder);

// Removes the staging files that processes killed while working left in
// `folder`: every ".{...}.staging-{16 hex digits}" regular file that no live
// process holds locked. With `name`, only those made for that final name.
// Failures to look or remove are ignored: a leftover that stays does no harm
// but take room. Any thread.
void remove_stale_staging(const std::string& folder, const std::optional<std::string>& name = {});

}  // namespace kestrum
