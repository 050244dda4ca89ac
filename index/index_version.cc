#include "index/index_version.h"

#include "archive/errors.h"

namespace kestrum {

IndexVersion::IndexVersion(const std::string& db_path)
    : _db(db_path, sqlite::Access::read_only), _query(_db, "PRAGMA data_version") {}

std::optional<std::int64_t> IndexVersion::read() {
  std::optional<std::int64_t> version;
  try {
    if (_query.step())
      version = _query.int64_column(0);
  } catch (const KestrumError&) {
    // Locked or unreadable now: the next check comes soon enough.
  }
  _query.reset();
  return version;
}

}  // namespace kestrum
