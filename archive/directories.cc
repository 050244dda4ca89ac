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

}  // namespace

std::vector<std::string> make_directories(const std::string& path) {
  const std::string normal = normalize_path(path);
  std::vector<std::string> created;
  std::size_t start = 0;
  // Visit every prefix that ends at a component boundary, the whole path last.
  while (start <= normal.size()) {
    std::size_t end = normal.find('/', start);
    if (end == std::string::npos)
      end = normal.size();
    const std::string prefix = normal.substr(0, end);
    start = end + 1;
    if (prefix.empty() || prefix == "/" || prefix == "//")
      continue;
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      created.push_back(prefix);
      continue;
    }
    const int err = errno;
    if (!is_directory(prefix))
      throw_system_error(err, prefix);
  }
  return created;
}

}  // namespace kestrum
