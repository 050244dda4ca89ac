#pragma once

#include <string>

namespace kestrum {

// `path` itself when free, else the first free "{stem}_{n}{suffix}" beside it
// (n = 1, 2, ...). A path is taken when stat() (following links) finds it;
// ENOENT, ENOTDIR and ELOOP mean free; any other lookup error throws
// KestrumError. Creates nothing. Any thread.
std::string unique_path(const std::string& path);

// As unique_path, but the counter goes after the whole final component:
// "{name}_{n}".
std::string unique_dir(const std::string& path);

}  // namespace kestrum
