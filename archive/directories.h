#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrum {

// Creates the folder `path` and its missing parents (mode 0777 less the
// umask), outermost first. A folder, or a link to one, already there is fine,
// whatever mkdir answers for it (EEXIST, or EACCES or EROFS under a parent
// that cannot be written). Returns the folders it created, outermost first.
// Throws KestrumError("{strerror}: {path}") naming the path whose mkdir
// failed for good (the file in the way when mkdir says EEXIST, else the
// deepest path tried, as mkdir answers ENOTDIR for a file above it);
// folders made before stay. Any thread.
std::vector<std::string> make_directories(const std::string& path);

// As above, making each folder with `mkdir`, which answers as mkdir(2) does.
using MakeFolder = std::function<int(const std::string& path, mode_t mode)>;
std::vector<std::string> make_directories(const std::string& path, const MakeFolder& mkdir);

}  // namespace kestrum
