/*
 * Checks an index in widening steps and returns the first finding: SQLite's own integrity check, a
 * full read of the main tables, then the schema. Errors thrown on the way become findings too,
 * except a busy file, which is passed on to the caller.
 */
#include "index/index_check.h"

#include <sys/stat.h>

#include <vector>

#include "archive/errors.h"
#include "index/schema_check.h"
#include "index/sqlite.h"

namespace kestrum {

namespace {

constexpr const char* kTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' "
    "AND name IN ('kestrum_items', 'kestrum_parts')";

}  // namespace

std::optional<std::string> index_damage(const std::string& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0)
    return std::nullopt;
  try {
    sqlite::Connection db(db_path);
    {
      sqlite::Statement check(db, "PRAGMA integrity_check");
      if (check.step() && check.text_column(0) != "ok")
        return check.text_column(0);
    }
    std::vector<std::string> tables;
    {
      sqlite::Statement query(db, kTables);
      while (query.step())
        tables.push_back(query.text_column(0));
    }
    for (const std::string& table : tables) {
      // The name can be joined into the SQL unquoted because kTables yields only its two fixed
      // names. The empty loop is the test itself: stepping to the end makes SQLite visit every
      // row, and a failure throws.
      sqlite::Statement read(db, "SELECT * FROM " + table);
      while (read.step()) {
      }
    }
    if (auto finding = foreign_schema(db))
      return finding;
  } catch (const KestrumError& error) {
    // A file that another connection holds past the busy timeout is in use,
    // not damaged.
    if (error.kind() == ErrorKind::busy)
      throw;
    return std::string(error.what());
  }
  return std::nullopt;
}

}  // namespace kestrum
