/*
 * Keeps one checksum file path per item in a table beside kestrum_items. Functions that take a
 * KestrumDB open a connection for the one call, while those that take a Connection run on the
 * caller's and so join its open transaction. The reads and the delete look for the table first,
 * because an index that can only be read may lack it; the insert expects
 * create_checksum_file_table to have run.
 */
#include "index/checksum_file_table.h"

#include "index/kestrum_db.h"
#include "index/sqlite.h"

namespace kestrum {
namespace {

// The item id is the primary key, which is what lets INSERT OR REPLACE in kRecord overwrite an
// item's earlier path instead of adding a second row.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS kestrum_checksum_files ("
    "kestrum_item_id INTEGER PRIMARY KEY, "
    "path TEXT NOT NULL, "
    "FOREIGN KEY (kestrum_item_id) REFERENCES kestrum_items(id) ON DELETE CASCADE)";

constexpr const char* kExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kestrum_checksum_files'";

// The existence test and the insert are one statement, so a remove that
// commits in between cannot leave a row without its item.
constexpr const char* kRecord =
    "INSERT OR REPLACE INTO kestrum_checksum_files (kestrum_item_id, path) "
    "SELECT id, ? FROM kestrum_items WHERE id = ?";

constexpr const char* kGetOne = "SELECT path FROM kestrum_checksum_files WHERE kestrum_item_id = ?";
constexpr const char* kGetAll = "SELECT kestrum_item_id, path FROM kestrum_checksum_files";
constexpr const char* kDelete = "DELETE FROM kestrum_checksum_files WHERE kestrum_item_id = ?";

bool has_table(sqlite::Connection& db) {
  sqlite::Statement query(db, kExists);
  return query.step();
}

}  // namespace

void create_checksum_file_table(sqlite::Connection& db) {
  db.exec_unless_read_only(kCreate);
}

void record_checksum_file(const KestrumDB& index, std::int64_t item_id, const std::string& path) {
  sqlite::Connection db(index.db_path);
  insert_checksum_file(db, item_id, path);
}

void insert_checksum_file(sqlite::Connection& db, std::int64_t item_id, const std::string& path) {
  // The path is bound first because kRecord's marks follow its SELECT, not the table's columns.
  // For an item that is gone the SELECT yields no row, so the step succeeds and inserts nothing.
  sqlite::Statement insert(db, kRecord);
  insert.bind(1, path);
  insert.bind(2, item_id);
  insert.step();
}

std::optional<std::string> recorded_checksum_file(const KestrumDB& index, std::int64_t item_id) {
  sqlite::Connection db(index.db_path);
  // SQLite refuses to prepare kGetOne when its table is missing, so this test has to come first.
  if (!has_table(db))
    return std::nullopt;
  sqlite::Statement query(db, kGetOne);
  query.bind(1, item_id);
  if (!query.step())
    return std::nullopt;
  return query.text_column(0);
}

std::map<std::int64_t, std::string> recorded_checksum_files(const KestrumDB& index) {
  sqlite::Connection db(index.db_path);
  std::map<std::int64_t, std::string> recorded;
  if (!has_table(db))
    return recorded;
  sqlite::Statement query(db, kGetAll);
  while (query.step())
    recorded.emplace(query.int64_column(0), query.text_column(1));
  return recorded;
}

void delete_checksum_file_row(sqlite::Connection& db, std::int64_t item_id) {
  if (!has_table(db))
    return;
  sqlite::Statement remove(db, kDelete);
  remove.bind(1, item_id);
  remove.step();
}

}  // namespace kestrum
