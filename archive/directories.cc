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
void make_directories(const std::string& path, const MakeFolder& mkdir,
                      std::vector<std::string>& created) {
  if (mkdir(path, 0777) == 0) {
    created.push_back(path);
    return;
  }
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = parent_path(path);
    if (parent != path) {
      make_directories(parent, mkdir, created);
      if (mkdir(path, 0777) == 0) {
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
  return make_directories(
      path, [](const std::string& folder, mode_t mode) { return ::mkdir(folder.c_str(), mode); });
}

std::vector<std::string> make_directories(const std::string& path, const MakeFolder& mkdir) {
  std::vector<std::string> created;
  make_directories(normalize_path(path), mkdir, created);
  return created;
}

}  // namespace kestrum
