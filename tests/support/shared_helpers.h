#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/sha256.h"

// Small helpers that many test files need, defined once so that the sources
// of one test executable can be compiled together.
namespace quillfen_test {

inline constexpr std::int64_t MiB = 1048576;

// The lowercase hexadecimal SHA-256 of `bytes`.
inline std::string sha256_of(const std::string& bytes) {
  kestrum::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.hex_digest();
}

// The lines of `text` without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The names in `folder`; throws when it cannot be read, so that a folder
// that should be there and is gone fails the test.
inline std::set<std::string> listing(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// As listing, but none when `folder` is not a folder (yet).
inline std::set<std::string> listing_if_folder(const std::string& folder) {
  return std::filesystem::is_directory(folder) ? listing(folder) : std::set<std::string>{};
}

}  // namespace quillfen_test
