#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "index/sqlite.h"

namespace kestrum {

// SQLite's data version of the index file at a path, on a read-only
// connection of its own: it moves with every commit that another connection
// makes to the file. Never creates or changes the file. The thread that made
// it.
class IndexVersion {
 public:
  // Opens the file at `db_path` for reading. Throws KestrumError when it
  // cannot be opened.
  explicit IndexVersion(const std::string& db_path);

  // The data version now, or nullopt when the file cannot be read at the
  // moment (a writer holds it, or it is damaged). Never throws; never waits.
  std::optional<std::int64_t> read();

 private:
  sqlite::Connection _db;
  sqlite::Statement _query;
};

}  // namespace kestrum
