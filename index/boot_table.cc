/*
 * Keeps a history of boots per archived item in one SQLite table. A boot is written in two steps:
 * record_boot_start inserts the row and returns its id, which the caller must put into the record
 * given to record_boot_end. These two and last_boot open their own connection, while creating the
 * table and deleting an item's rows use the caller's. Reading and deleting first test that the
 * table exists and treat its absence as no boots.
 */
#include "index/boot_table.h"

#include "index/kestrum_db.h"
#include "index/row_reading.h"
#include "index/sqlite.h"

namespace kestrum {
namespace {

// Every column is NOT NULL, so a starting boot already needs values for its end fields.
// AUTOINCREMENT keeps the id of a deleted boot from being given to a later one.
constexpr const char* kCreateBoots =
    "CREATE TABLE IF NOT EXISTS kestrum_boots ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "kestrum_item_id INTEGER NOT NULL, "
    "firmware TEXT NOT NULL, "
    "accelerator TEXT NOT NULL, "
    "started_at TEXT NOT NULL, "
    "stopped_at TEXT NOT NULL, "
    "result TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "FOREIGN KEY (kestrum_item_id) REFERENCES kestrum_items(id) ON DELETE CASCADE)";

// Follows the filter and sort order of kLastBoot, so SQLite can find the newest boot without
// sorting.
constexpr const char* kCreateBootsIndex =
    "CREATE INDEX IF NOT EXISTS kestrum_boots_item "
    "ON kestrum_boots (kestrum_item_id, started_at DESC, id DESC)";

constexpr const char* kHasBoots =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kestrum_boots'";

constexpr const char* kInsertBoot =
    "INSERT INTO kestrum_boots (kestrum_item_id, firmware, accelerator, started_at, stopped_at, "
    "result, message) VALUES (?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kEndBoot =
    "UPDATE kestrum_boots SET stopped_at = ?, result = ?, message = ? WHERE id = ?";

// Times are compared as text, so they must be written in a form that sorts by time. For equal
// times the higher id wins: 8 before 7.
constexpr const char* kLastBoot =
    "SELECT id, firmware, accelerator, started_at, stopped_at, result, message "
    "FROM kestrum_boots WHERE kestrum_item_id = ? ORDER BY started_at DESC, id DESC LIMIT 1";

constexpr const char* kDeleteBoots = "DELETE FROM kestrum_boots WHERE kestrum_item_id = ?";

bool has_boot_table(sqlite::Connection& db) {
  sqlite::Statement query(db, kHasBoots);
  return query.step();
}

}  // namespace

void create_boot_table(sqlite::Connection& db) {
  db.exec_unless_read_only(kCreateBoots);
  // The table may still be absent on a read-only database, and an index on it would then fail.
  if (has_boot_table(db))
    db.create_index(kCreateBootsIndex);
}

std::int64_t record_boot_start(const KestrumDB& index, const BootRecord& record) {
  sqlite::Connection db(index.db_path);
  sqlite::Transaction transaction(db);
  sqlite::Statement insert(db, kInsertBoot);
  insert.bind(1, record.item_id);
  insert.bind(2, record.firmware);
  insert.bind(3, record.accelerator);
  insert.bind(4, record.started_at);
  insert.bind(5, record.stopped_at);
  insert.bind(6, record.result);
  insert.bind(7, record.message);
  insert.step();
  // SQLite keeps this value per connection, so inserts made through other connections cannot
  // change it.
  const std::int64_t id = db.last_insert_rowid();
  transaction.commit();
  return id;
}

// Finds the row by `record.id` alone; an id without a row changes nothing and raises no error
// here.
void record_boot_end(const KestrumDB& index, const BootRecord& record) {
  sqlite::Connection db(index.db_path);
  sqlite::Transaction transaction(db);
  sqlite::Statement update(db, kEndBoot);
  update.bind(1, record.stopped_at);
  update.bind(2, record.result);
  update.bind(3, record.message);
  update.bind(4, record.id);
  update.step();
  transaction.commit();
}

std::optional<BootRecord> last_boot(const KestrumDB& index, std::int64_t item_id) {
  sqlite::Connection db(index.db_path);
  if (!has_boot_table(db))
    return std::nullopt;
  sqlite::Statement query(db, kLastBoot);
  query.bind(1, item_id);
  // The column numbers follow the SELECT list of kLastBoot and must change with it; the item id is
  // not selected but taken from the argument.
  return row_reading::first_row(query, [item_id](const sqlite::Statement& found) {
    BootRecord record;
    record.id = found.int64_column(0);
    record.item_id = item_id;
    record.firmware = found.text_column(1);
    record.accelerator = found.text_column(2);
    record.started_at = found.text_column(3);
    record.stopped_at = found.text_column(4);
    record.result = found.text_column(5);
    record.message = found.text_column(6);
    return record;
  });
}

// Starts no transaction of its own, so the deletion belongs to whichever one the caller has open.
void delete_boots(sqlite::Connection& db, std::int64_t item_id) {
  if (!has_boot_table(db))
    return;
  sqlite::Statement statement(db, kDeleteBoots);
  statement.bind(1, item_id);
  statement.step();
}

}  // namespace kestrum
