#include "archive/free_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "archive/errors.h"
#include "archive/path_text.h"

namespace kestrum {

namespace {

// Whether stat() finds something at `path`, following links. A path missing on
// the way, a non-directory on the way or a link loop leave it free.
bool is_taken(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return true;
  }
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
    return false;
  }
  throw_system_error(err, path);
}

// The first free candidate "{parent}/{head}_{n}{tail}", n = 1, 2, ...
std::string first_free_numbered(const std::string& path, const std::string& head,
                                const std::string& tail) {
  const std::string parent = parent_path(path);
  for (std::uint64_t n = 1;; ++n) {
    const std::string candidate = join_path(parent, head + "_" + std::to_string(n) + tail);
    if (!is_taken(candidate)) {
      return candidate;
    }
  }
}

}  // namespace

std::string unique_path(const std::string& path) {
  if (!is_taken(path)) {
    return path;
  }
  const StemSuffix parts = split_stem_suffix(final_component(path));
  return first_free_numbered(path, parts.stem, parts.suffix);
}

std::string unique_dir(const std::string& path) {
  if (!is_taken(path)) {
    return path;
  }
  return first_free_numbered(path, final_component(path), "");
}

}  // namespace kestrum
