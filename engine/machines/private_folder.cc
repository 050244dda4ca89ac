/*
 * Creates a uniquely named temporary folder and deletes it with its contents when the object goes
 * away.
 */
#include "engine/machines/private_folder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "archive/errors.h"

namespace kestrum {
namespace {

// The first of the usual places for private temporary files that is a folder.
std::string temporary_base() {
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    struct stat found {};
    // A relative path is passed over, since its meaning would depend on the current folder.
    if (value && value[0] == '/' && ::stat(value, &found) == 0 && S_ISDIR(found.st_mode))
      return value;
  }
  return "/tmp";
}

}  // namespace

PrivateFolder::PrivateFolder() {
  std::string pattern = temporary_base() + "/kestrum-machine-XXXXXX";
  // mkdtemp() replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data()))
    throw_system_error(errno, pattern);
  _path = name.data();
}

PrivateFolder::~PrivateFolder() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(_path, ignored);
}

}  // namespace kestrum
