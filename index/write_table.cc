/*
 * Keeps two histories in the index database: attempts to write an item onto a drive, and checks of
 * what a drive holds. create_write_table makes both tables. The recording functions insert without
 * looking for their table, while the lookups and delete_writes ask sqlite_master first and treat a
 * missing table like an empty one. Functions given a KestrumDB open a connection for the call;
 * those given a Connection work on the caller's and begin no transaction. The newest row is chosen
 * by timestamp text and then by id, so timestamps must sort as text in time order.
 */
#include "index/write_table.h"

#include "index/kestrum_db.h"
#include "index/row_reading.h"
#include "index/sqlite.h"

namespace kestrum {
namespace {

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so of two rows with the same
// started_at the higher id is the later insert. The cascade takes effect only on connections where
// foreign key enforcement is on.
constexpr const char* kCreateWrites =
    "CREATE TABLE IF NOT EXISTS kestrum_writes ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "kestrum_item_id INTEGER NOT NULL, "
    "device TEXT NOT NULL, "
    "model TEXT NOT NULL, "
    "serial TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "started_at TEXT NOT NULL, "
    "finished_at TEXT NOT NULL, "
    "result TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "FOREIGN KEY (kestrum_item_id) REFERENCES kestrum_items(id) ON DELETE CASCADE)";

// The columns follow the filter and sort order of kLastWrite, so an item's newest attempt is the
// first entry of its range and needs no sorting. Change the two together.
constexpr const char* kCreateWritesIndex =
    "CREATE INDEX IF NOT EXISTS kestrum_writes_item "
    "ON kestrum_writes (kestrum_item_id, started_at DESC, id DESC)";

// Unlike in kestrum_writes, the item may be NULL here, for a check that found none. Such a row has
// no parent, so neither the cascade nor kDeleteChecks reaches it.
constexpr const char* kCreateChecks =
    "CREATE TABLE IF NOT EXISTS kestrum_checks ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "kestrum_item_id INTEGER, "
    "device TEXT NOT NULL, "
    "model TEXT NOT NULL, "
    "serial TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "checked_at TEXT NOT NULL, "
    "result TEXT NOT NULL, "
    "bytes_read INTEGER NOT NULL, "
    "FOREIGN KEY (kestrum_item_id) REFERENCES kestrum_items(id) ON DELETE CASCADE)";

constexpr const char* kCreateChecksIndex =
    "CREATE INDEX IF NOT EXISTS kestrum_checks_item "
    "ON kestrum_checks (kestrum_item_id, checked_at DESC, id DESC)";

constexpr const char* kHasWrites =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kestrum_writes'";

constexpr const char* kHasChecks =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kestrum_checks'";

// The result column is not filtered, so a failed or cancelled attempt names its item just as a
// passed one does.
constexpr const char* kLastItemWrittenTo =
    "SELECT kestrum_item_id FROM kestrum_writes WHERE model = ? AND serial = ? "
    "ORDER BY started_at DESC, id DESC LIMIT 1";

constexpr const char* kInsertCheck =
    "INSERT INTO kestrum_checks (kestrum_item_id, device, model, serial, size, checked_at, "
    "result, bytes_read) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// last_check reads these columns by position, so a change of order here must be made there too.
constexpr const char* kLastCheck =
    "SELECT device, model, serial, size, checked_at, result, bytes_read FROM kestrum_checks "
    "WHERE kestrum_item_id = ? ORDER BY checked_at DESC, id DESC LIMIT 1";

constexpr const char* kDeleteChecks = "DELETE FROM kestrum_checks WHERE kestrum_item_id = ?";

constexpr const char* kInsertWrite =
    "INSERT INTO kestrum_writes (kestrum_item_id, device, model, serial, size, started_at, "
    "finished_at, result, message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kLastWrite =
    "SELECT device, model, serial, size, started_at, finished_at, result, message "
    "FROM kestrum_writes WHERE kestrum_item_id = ? ORDER BY started_at DESC, id DESC LIMIT 1";

constexpr const char* kDeleteWrites = "DELETE FROM kestrum_writes WHERE kestrum_item_id = ?";

// The query yields one row when the table exists and none otherwise, which is what step() reports.
bool has_write_table(sqlite::Connection& db) {
  sqlite::Statement query(db, kHasWrites);
  return query.step();
}

bool has_check_table(sqlite::Connection& db) {
  sqlite::Statement query(db, kHasChecks);
  return query.step();
}

}  // namespace

void create_write_table(sqlite::Connection& db) {
  db.exec_unless_read_only(kCreateWrites);
  // The table can still be missing here when the index is read-only, and SQLite refuses an index
  // on a missing table, so its presence is tested first.
  if (has_write_table(db))
    db.create_index(kCreateWritesIndex);
  db.exec_unless_read_only(kCreateChecks);
  if (has_check_table(db))
    db.create_index(kCreateChecksIndex);
}

void record_write(const KestrumDB& index, const WriteRecord& record) {
  sqlite::Connection db(index.db_path);
  sqlite::Transaction transaction(db);
  sqlite::Statement insert(db, kInsertWrite);
  insert.bind(1, record.item_id);
  insert.bind(2, record.device);
  insert.bind(3, record.model);
  insert.bind(4, record.serial);
  insert.bind(5, record.size);
  insert.bind(6, record.started_at);
  insert.bind(7, record.finished_at);
  insert.bind(8, record.result);
  insert.bind(9, record.message);
  insert.step();
  transaction.commit();
}

std::optional<WriteRecord> last_write(const KestrumDB& index, std::int64_t item_id) {
  sqlite::Connection db(index.db_path);
  // Preparing kLastWrite against a missing table would be an error; this turns that case into
  // "never written".
  if (!has_write_table(db))
    return std::nullopt;
  sqlite::Statement query(db, kLastWrite);
  query.bind(1, item_id);
  return row_reading::first_row(query, [item_id](const sqlite::Statement& found) {
    WriteRecord record;
    record.item_id = item_id;
    // Result columns count from 0 in the order of the SELECT list, while the bound parameters
    // above count from 1.
    record.device = found.text_column(0);
    record.model = found.text_column(1);
    record.serial = found.text_column(2);
    record.size = found.int64_column(3);
    record.started_at = found.text_column(4);
    record.finished_at = found.text_column(5);
    record.result = found.text_column(6);
    record.message = found.text_column(7);
    return record;
  });
}

std::optional<std::int64_t> last_item_written_to(const KestrumDB& index, const std::string& model,
                                                 const std::string& serial) {
  // Two drives of one model without serials are both stored with an empty one and would match each
  // other's rows, so the answer is given before the database is opened.
  if (serial.empty())
    return std::nullopt;
  sqlite::Connection db(index.db_path);
  if (!has_write_table(db))
    return std::nullopt;
  sqlite::Statement query(db, kLastItemWrittenTo);
  query.bind(1, model);
  query.bind(2, serial);
  return row_reading::first_row(
      query, [](const sqlite::Statement& found) { return found.int64_column(0); });
}

void record_check(const KestrumDB& index, const CheckRecord& record) {
  sqlite::Connection db(index.db_path);
  sqlite::Transaction transaction(db);
  sqlite::Statement insert(db, kInsertCheck);
  // The id is optional here, unlike in record_write, and its column accepts NULL.
  insert.bind(1, record.item_id);
  insert.bind(2, record.device);
  insert.bind(3, record.model);
  insert.bind(4, record.serial);
  insert.bind(5, record.size);
  insert.bind(6, record.checked_at);
  insert.bind(7, record.result);
  insert.bind(8, record.bytes_read);
  insert.step();
  transaction.commit();
}

std::optional<CheckRecord> last_check(const KestrumDB& index, std::int64_t item_id) {
  sqlite::Connection db(index.db_path);
  if (!has_check_table(db))
    return std::nullopt;
  sqlite::Statement query(db, kLastCheck);
  // In SQL a comparison with NULL is not true, so checks that found no item can't match any id.
  query.bind(1, item_id);
  return row_reading::first_row(query, [item_id](const sqlite::Statement& found) {
    CheckRecord record;
    record.item_id = item_id;
    record.device = found.text_column(0);
    record.model = found.text_column(1);
    record.serial = found.text_column(2);
    record.size = found.int64_column(3);
    record.checked_at = found.text_column(4);
    record.result = found.text_column(5);
    record.bytes_read = found.int64_column(6);
    return record;
  });
}

// Each table is tested by itself: an index that has only kestrum_writes still loses its write
// rows, and the statement for the other table is not prepared.
void delete_writes(sqlite::Connection& db, std::int64_t item_id) {
  if (has_write_table(db)) {
    sqlite::Statement statement(db, kDeleteWrites);
    statement.bind(1, item_id);
    statement.step();
  }
  if (has_check_table(db)) {
    sqlite::Statement statement(db, kDeleteChecks);
    statement.bind(1, item_id);
    statement.step();
  }
}

}  // namespace kestrum
