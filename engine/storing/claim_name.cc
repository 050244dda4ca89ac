/*
 * Puts files and folders under names nobody else holds, by trying numbered candidates until one is
 * claimed. Both loops let the claiming call itself report a taken name, with no separate existence
 * check that another process could slip past. Files go through a rename that refuses to replace,
 * or a hard link plus unlink where that is unsupported; folders go through mkdir.
 */
#include "engine/storing/claim_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive/errors.h"
#include "archive/path_text.h"

namespace kestrum {

namespace {

// Errors by which a file system says it cannot rename without replacing.
bool noreplace_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// Claims `to` by a hard link, then drops `from`. The link fails when
// anything stands at `to`, so nothing is replaced. Returns 0 or an errno.
int link_then_unlink(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0)
    return errno;
  // Only after the link holds the new name is the old one dropped, so the file is never without a
  // name.
  if (::unlinkat(from_dir, from.c_str(), 0) != 0)
    return errno;
  return 0;
}

}  // namespace

std::string numbered_name(const std::string& name, std::uint64_t n, Numbering numbering) {
  if (n == 0)
    return name;
  const std::string counter = "_" + std::to_string(n);
  if (numbering == Numbering::after_name)
    return name + counter;
  // The counter goes between the two parts: stem "disc", suffix ".iso" and n = 2 give
  // "disc_2.iso".
  const StemSuffix parts = split_stem_suffix(name);
  return parts.stem + counter + parts.suffix;
}

std::optional<std::string> rename_to_free_name(int from_dir, const std::string& from, int to_dir,
                                               const std::string& to_folder,
                                               const std::string& name, Numbering numbering,
                                               const FileOps& ops) {
  bool noreplace = true;
  for (std::uint64_t n = 0;; ++n) {
    const std::string candidate = numbered_name(name, n, numbering);
    int err = 0;
    if (noreplace) {
      if (ops.renameat2(from_dir, from, to_dir, candidate, RENAME_NOREPLACE) != 0)
        err = errno;
      if (noreplace_unsupported(err)) {
        // Later candidates go straight to the link; this one is tried again at once, so no number
        // is skipped.
        noreplace = false;
        err = link_then_unlink(from_dir, from, to_dir, candidate);
      }
    } else {
      err = link_then_unlink(from_dir, from, to_dir, candidate);
    }
    if (err == 0)
      return candidate;
    // Another number cannot help across file systems, so the caller gets nullopt instead of an
    // exception.
    if (err == EXDEV)
      return std::nullopt;
    if (err != EEXIST)
      throw_system_error(err, join_path(to_folder, candidate));
  }
}

std::string make_free_directory(const std::string& folder, const std::string& name) {
  for (std::uint64_t n = 0;; ++n) {
    const std::string candidate = join_path(folder, numbered_name(name, n, Numbering::after_name));
    if (::mkdir(candidate.c_str(), 0777) == 0)
      return candidate;
    if (errno != EEXIST)
      throw_system_error(errno, candidate);
  }
}

}  // namespace kestrum
