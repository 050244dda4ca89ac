/*
 * Sets up the index database and records, reads and updates items and their parts in SQLite.
 * Constructing a KestrumDB checks the file's schema and creates what is missing, so the statements
 * below can count on the item and part tables. Writes go through small insert helpers that never
 * commit: the public method opens the transaction, calls them and commits once, which is how an
 * item and its parts become visible together. Single-item reads are free functions on a connection
 * the caller holds, and the methods of the class only open one and delegate.
 */
#include "index/kestrum_db.h"

#include <utility>

#include "archive/errors.h"
#include "archive/rules.h"
#include "index/checksum_file_table.h"
#include "index/identity_table.h"
#include "index/media_table.h"
#include "index/provenance_table.h"
#include "index/row_reading.h"
#include "index/schema_check.h"
#include "index/sqlite.h"
#include "index/verification_table.h"
#include "index/write_table.h"

namespace kestrum {

namespace {

// AUTOINCREMENT keeps SQLite from giving a removed item's id to a later item, so an id kept
// elsewhere cannot come to mean something else. Times are stored and sorted as text, so the list
// order follows time only while all writers use one timestamp format.
constexpr const char* kCreateItems =
    "CREATE TABLE IF NOT EXISTS kestrum_items ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "source_url TEXT, "
    "original_path TEXT, "
    "stored_path TEXT NOT NULL, "
    "storage_mode TEXT NOT NULL, "
    "category TEXT, "
    "sha256 TEXT, "
    "file_size INTEGER NOT NULL, "
    "split_size_mb INTEGER, "
    "part_count INTEGER DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT 'stored', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";

// SQLite acts on the cascade only on connections that have foreign keys enabled, so remove_item
// deletes these rows by a statement of its own.
constexpr const char* kCreateParts =
    "CREATE TABLE IF NOT EXISTS kestrum_parts ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "kestrum_item_id INTEGER NOT NULL, "
    "part_name TEXT NOT NULL, "
    "part_path TEXT NOT NULL, "
    "part_size INTEGER NOT NULL, "
    "created_at TEXT NOT NULL, "
    "FOREIGN KEY (kestrum_item_id) REFERENCES kestrum_items(id) ON DELETE CASCADE)";

// The indexes the queries below need. The list order is kListOrder; part rows are read by item in
// id order, which the rowid appended to every index entry gives.
constexpr const char* kCreateListOrderIndex =
    "CREATE INDEX IF NOT EXISTS kestrum_items_list_order "
    "ON kestrum_items (updated_at DESC, id DESC)";
constexpr const char* kCreatePartsItemIndex =
    "CREATE INDEX IF NOT EXISTS kestrum_parts_item ON kestrum_parts (kestrum_item_id)";

// The placeholders count from 1 in column order and insert_item binds by those numbers, so adding
// or moving a column means changing both. The id is left out for SQLite to assign.
constexpr const char* kInsertItem =
    "INSERT INTO kestrum_items (name, source_url, original_path, stored_path, storage_mode, "
    "category, sha256, file_size, split_size_mb, part_count, status, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kInsertPart =
    "INSERT INTO kestrum_parts (kestrum_item_id, part_name, part_path, part_size, created_at) "
    "VALUES (?, ?, ?, ?, ?)";

// Has the same columns and directions as kestrum_items_list_order, which lets SQLite walk that
// index instead of sorting. The id settles ties: items 3 and 5 updated at the same time list as 5,
// then 3.
constexpr const char* kListOrder = "ORDER BY updated_at DESC, id DESC";

constexpr const char* kGetItem =
    "SELECT id, name, source_url, original_path, stored_path, storage_mode, category, sha256, "
    "file_size, split_size_mb, part_count, status, created_at, updated_at "
    "FROM kestrum_items WHERE id = ?";

// read_parts takes these three columns by position. Ids grow with each insert, so id order is the
// order in which insert_parts wrote the rows.
constexpr const char* kGetParts =
    "SELECT part_name, part_path, part_size FROM kestrum_parts "
    "WHERE kestrum_item_id = ? ORDER BY id ASC";

constexpr const char* kUpdateStatus =
    "UPDATE kestrum_items SET status = ?, updated_at = ? WHERE id = ?";

// Inserts the item row inside the caller's transaction; returns its id.
std::int64_t insert_item(sqlite::Connection& db, const ItemPayload& payload,
                         const std::string& now) {
  sqlite::Statement insert(db, kInsertItem);
  insert.bind(1, payload.name);
  insert.bind(2, payload.source_url);
  insert.bind(3, payload.original_path);
  insert.bind(4, payload.stored_path);
  insert.bind(5, payload.storage_mode);
  insert.bind(6, payload.category);
  insert.bind(7, payload.sha256);
  insert.bind(8, payload.file_size);
  insert.bind(9, payload.split_size_mb);
  insert.bind(10, payload.part_count);
  insert.bind(11, payload.status);
  insert.bind(12, now);
  insert.bind(13, now);
  insert.step();
  return db.last_insert_rowid();
}

// Inserts the part rows in order with one prepared statement, inside the
// caller's transaction.
void insert_parts(sqlite::Connection& db, std::int64_t item_id,
                  const std::vector<PartRecord>& parts, const std::string& now) {
  if (parts.empty()) {
    return;
  }
  sqlite::Statement insert(db, kInsertPart);
  for (const PartRecord& part : parts) {
    insert.bind(1, item_id);
    insert.bind(2, part.part_name);
    insert.bind(3, part.part_path);
    insert.bind(4, part.part_size);
    insert.bind(5, now);
    insert.step();
    // A statement that has been stepped refuses new bindings until it is reset; without this the
    // second part would fail.
    insert.reset();
  }
}

}  // namespace

// The parameter hides the member of the same name and has been moved from by the time the body
// runs. _init_db reads the member, through _connect.
KestrumDB::KestrumDB(std::string db_path) : db_path(std::move(db_path)) {
  _init_db();
}

sqlite::Connection KestrumDB::_connect() const {
  return sqlite::Connection(db_path);
}

void KestrumDB::_init_db() const {
  // Each creation commits by itself; an existing table is kept as it is.
  sqlite::Connection db = _connect();
  // Tables of the same names made by another program would fail every
  // query with SQLite's "no such column"; say what the file is instead, and
  // add nothing to it.
  if (const auto finding = foreign_schema(db))
    throw KestrumError(foreign_schema_message(db_path, *finding), ErrorKind::corrupt);
  // Tables come before the two indexes at the end, because CREATE INDEX fails on a table that does
  // not exist.
  db.exec(kCreateItems);
  db.exec(kCreateParts);
  create_provenance_table(db);
  create_verification_table(db);
  create_checksum_file_table(db);
  create_write_table(db);
  create_media_tables(db);
  create_identity_table(db);
  db.create_index(kCreateListOrderIndex);
  db.create_index(kCreatePartsItemIndex);
}

std::int64_t KestrumDB::add_item(const ItemPayload& payload) const {
  const std::string now = utc_now();
  sqlite::Connection db = _connect();
  sqlite::Transaction transaction(db);
  insert_item(db, payload, now);
  transaction.commit();
  // The last rowid belongs to this connection and outlives the commit, so inserts made by other
  // connections cannot change the result.
  return db.last_insert_rowid();
}

void KestrumDB::add_parts(std::int64_t item_id, const std::vector<PartRecord>& parts) const {
  const std::string now = utc_now();
  sqlite::Connection db = _connect();
  if (parts.empty()) {
    return;
  }
  sqlite::Transaction transaction(db);
  insert_parts(db, item_id, parts, now);
  transaction.commit();
}

std::int64_t KestrumDB::add_item_with_parts(
    const ItemPayload& payload, const std::vector<PartRecord>& parts,
    const std::function<void(sqlite::Connection&, std::int64_t)>& also) const {
  return add_item_with_parts_at(payload, parts, utc_now(), also);
}

std::int64_t KestrumDB::add_item_with_parts_at(
    const ItemPayload& payload, const std::vector<PartRecord>& parts, const std::string& created_at,
    const std::function<void(sqlite::Connection&, std::int64_t)>& also) const {
  sqlite::Connection db = _connect();
  sqlite::Transaction transaction(db);
  // The id is taken before the parts are written: each part insert replaces the connection's last
  // rowid, which would then name a part instead of the item.
  const std::int64_t item_id = insert_item(db, payload, created_at);
  insert_parts(db, item_id, parts, created_at);
  // Calling an empty std::function throws, hence the test. The callback runs after the item and
  // part rows exist and before the commit, so its rows can refer to them, and an exception from it
  // undoes those rows too. It must not end the transaction itself.
  if (also)
    also(db, item_id);
  transaction.commit();
  return item_id;
}

std::vector<ListRow> KestrumDB::list_items() const {
  sqlite::Connection db = _connect();
  sqlite::Statement query(db, row_reading::list_query(kListOrder));
  std::vector<ListRow> rows;
  while (query.step())
    rows.push_back(row_reading::read_list_row(query));
  return rows;
}

std::optional<ItemRow> KestrumDB::get_item(std::int64_t item_id) const {
  sqlite::Connection db = _connect();
  return read_item(db, item_id);
}

// The id is the primary key, so at most one row can match.
std::optional<ItemRow> read_item(sqlite::Connection& db, std::int64_t item_id) {
  sqlite::Statement query(db, kGetItem);
  query.bind(1, item_id);
  return row_reading::first_row(
      query, [](const sqlite::Statement& found) { return row_reading::read_item_row(found); });
}

std::vector<PartRow> KestrumDB::get_parts(std::int64_t item_id) const {
  sqlite::Connection db = _connect();
  return read_parts(db, item_id);
}

// An unknown item and an item without parts both give an empty vector; a caller that must tell
// them apart needs read_item.
std::vector<PartRow> read_parts(sqlite::Connection& db, std::int64_t item_id) {
  sqlite::Statement query(db, kGetParts);
  query.bind(1, item_id);
  std::vector<PartRow> rows;
  while (query.step()) {
    PartRow row;
    // Columns are read from position 0, while parameters are bound from position 1.
    row.part_name = query.text_column(0);
    row.part_path = query.text_column(1);
    row.part_size = query.int64_column(2);
    rows.push_back(std::move(row));
  }
  return rows;
}

// list_items sorts by updated_at, so a status change also moves the item up the list. The caller
// is not told whether a row matched.
void KestrumDB::update_status(std::int64_t item_id, const std::string& status) const {
  const std::string now = utc_now();
  sqlite::Connection db = _connect();
  sqlite::Transaction transaction(db);
  sqlite::Statement update(db, kUpdateStatus);
  update.bind(1, status);
  update.bind(2, now);
  update.bind(3, item_id);
  update.step();
  transaction.commit();
}

}  // namespace kestrum
