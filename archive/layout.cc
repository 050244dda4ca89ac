#include "archive/layout.h"

#include <sys/stat.h>

#include <cerrno>

#include "archive/constants.h"
#include "archive/errors.h"
#include "archive/path_text.h"

namespace kestrum {

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents with mode 0777 less the umask. A
// directory, or a link to one, already there is fine. Throws naming the path
// whose creation failed.
void make_directories(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    return;
  }
  int err = errno;
  if (err == ENOENT) {
    const std::string parent = parent_path(path);
    if (parent != path) {
      make_directories(parent);
      if (::mkdir(path.c_str(), 0777) == 0) {
        return;
      }
      err = errno;
    }
  }
  // Besides EEXIST, an existing directory can also answer EACCES or EROFS
  // when its parent is not writable; it is still fine.
  if (is_directory(path)) {
    return;
  }
  throw_system_error(err, path);
}

}  // namespace

KestrumPaths::KestrumPaths(std::string_view root)
    : base(normalize_path(root)),
      isos(join_path(base, "isos")),
      shards(join_path(base, "shards")),
      meta(join_path(base, "meta")),
      logs(join_path(base, "logs")),
      tmp(join_path(base, "tmp")),
      db(join_path(base, DB_NAME)),
      log(join_path(logs, LOG_NAME)) {}

void KestrumPaths::ensure() const {
  for (const std::string* dir : {&base, &isos, &shards, &meta, &logs, &tmp}) {
    make_directories(*dir);
  }
}

}  // namespace kestrum
