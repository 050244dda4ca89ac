#include "archive/directories.h"

#include <sys/stat.h>

#include <cerrno>

#include "archive/errors.h"
#include "archive/path_text.h"

namespace kestrum {

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Adds the folders it creates to `created`, outermost first.
void make_directories(const std::string& path, std::vector<std::string>& created) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    created.push_back(path);
    return;
  }
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = parent_path(path);
    if (parent != path) {
      make_directories(parent, created);
      if (::mkdir(path.c_str(), 0777) == 0) {
        created.push_back(path);
        return;
      }
      err = errno;
    }
  }
  // Besides EEXIST, an existing folder can also answer EACCES or EROFS when
  // its parent cannot be written; it is still fine.
  if (!is_directory(path))
    throw_system_error(err, path);
}

}  // namespace

std::vector<std::string> make_directories(const std::string& path) {
  std::vector<std::string> created;
  make_directories(normalize_path(path), created);
  return created;
}

}  // namespace kestrum
