#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// The layout of an archive root: the root and its fixed subdirectories and
// files, as lexical path texts. Immutable once built; any thread may read it.
class KestrumPaths {
 public:
  // Builds the layout for the root text `base` (normalised lexically, never made
  // absolute). Touches nothing on disk and cannot fail.
  explicit KestrumPaths(std::string_view base);

  // Creates base, isos, shards, meta, logs and tmp in that order, each with its
  // missing parents. A directory, or a link to one, already there is fine.
  // Throws KestrumError naming the first path it could not create; directories
  // made before that stay. Does not create the index or log file.
  void ensure() const;

  const std::string base;
  const std::string isos;
  const std::string shards;
  const std::string meta;
  const std::string logs;
  const std::string tmp;
  const std::string db;
  const std::string log;
};

}  // namespace kestrum
