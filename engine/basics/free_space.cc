/*
 * Decides whether a number of bytes fits on the file system behind a folder, and words the error
 * when it does not. Sizes are clamped to the int64 range instead of wrapping.
 */
#include "engine/basics/free_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "archive/rules.h"

namespace kestrum {

namespace {

std::int64_t clamp_to_int64(unsigned __int128 value) {
  constexpr auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > max ? max : value);
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of b tells which
  // limit was passed: INT64_MAX + 1 gives INT64_MAX.
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return sum;
}

std::int64_t available_space(const std::string& folder, const FileOps& ops) {
  std::string probe = normalize_path(folder);
  for (;;) {
    struct statvfs fs {};
    if (ops.statvfs(probe, fs) == 0) {
      return clamp_to_int64(static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize);
    }
    // Saved at once, since the string work in between may change errno.
    const int err = errno;
    const std::string parent = parent_path(probe);
    // Climb lexically while the folder is yet to be created.
    if (err != ENOENT || parent == probe)
      throw_system_error(err, probe);
    probe = parent;
  }
}

void require_free_space(const std::string& folder, std::int64_t needed, const FileOps& ops) {
  // Nothing needed means no lookup, so a folder that could not be queried does not throw here.
  if (needed <= 0)
    return;
  const std::int64_t available = available_space(folder, ops);
  if (available < needed)
    throw_no_space(folder, needed, available);
}

void throw_no_space(const std::string& folder, std::int64_t needed, std::int64_t available) {
  throw KestrumError("Not enough free space in " + normalize_path(folder) + ": " +
                     human_bytes(needed) + " needed, " + human_bytes(available) + " available");
}

}  // namespace kestrum
