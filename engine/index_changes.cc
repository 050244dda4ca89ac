#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/kestrum_archive.h"

namespace kestrum {
namespace {

// The device and inode of the file at `path`, or nullopt when there is none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(status.st_dev, status.st_ino);
}

}  // namespace

IndexChanges::IndexChanges(std::string db_path) : _path(std::move(db_path)) {
  _open();
}

IndexChanges::~IndexChanges() {
  _close();
}

void IndexChanges::_open() {
  _close();
  _file = file_identity(_path);
  // Read-only, so that watching never creates or changes the file.
  if (sqlite3_open_v2(_path.c_str(), &_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(_db, "PRAGMA data_version", -1, &_query, nullptr) != SQLITE_OK) {
    _close();
    return;
  }
  // No waiting on a writer's lock: the next check comes soon enough.
  sqlite3_busy_timeout(_db, 0);
  _seen = _version();
}

void IndexChanges::_close() {
  sqlite3_finalize(_query);
  _query = nullptr;
  sqlite3_close(_db);
  _db = nullptr;
  _seen.reset();
}

std::optional<std::int64_t> IndexChanges::_version() const {
  std::optional<std::int64_t> version;
  if (_query == nullptr)
    return version;
  if (sqlite3_step(_query) == SQLITE_ROW)
    version = sqlite3_column_int64(_query, 0);
  sqlite3_reset(_query);
  return version;
}

bool IndexChanges::changed() {
  if (const auto file = file_identity(_path); file && file != _file) {
    _open();
    return true;
  }
  const auto now = _version();
  if (!now)
    return false;
  if (_seen && *now == *_seen)
    return false;
  _seen = now;
  return true;
}

}  // namespace kestrum
