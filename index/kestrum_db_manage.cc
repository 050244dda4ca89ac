// Index operations beyond recording and reading items: removing an item,
// verification records, and lookups by digest.

#include <sqlite3.h>

#include "archive/rules.h"
#include "index/checksum_file_table.h"
#include "index/identity_table.h"
#include "index/kestrum_db.h"
#include "index/media_table.h"
#include "index/provenance_table.h"
#include "index/row_reading.h"
#include "index/sqlite.h"
#include "index/verification_table.h"
#include "index/write_table.h"

namespace kestrum {

namespace {

// The digest column holds whatever record_verification got as its detail: a digest, or the reason
// the bytes could not be read. The result column says which to expect.
constexpr const char* kCreateVerifications =
    "CREATE TABLE IF NOT EXISTS kestrum_verifications ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "kestrum_item_id INTEGER NOT NULL, "
    "verified_at TEXT NOT NULL, "
    "result TEXT NOT NULL, "
    "digest TEXT NOT NULL, "
    "FOREIGN KEY (kestrum_item_id) REFERENCES kestrum_items(id) ON DELETE CASCADE)";

// For the last verification of an item, in the order kLastVerification reads.
constexpr const char* kCreateVerificationIndex =
    "CREATE INDEX IF NOT EXISTS kestrum_verifications_item "
    "ON kestrum_verifications (kestrum_item_id, verified_at DESC, id DESC)";

constexpr const char* kHasVerifications =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kestrum_verifications'";

// Inserts nothing once the item is gone: the existence test and the insert
// are one statement, so a remove committed meanwhile cannot come between.
constexpr const char* kInsertVerification =
    "INSERT INTO kestrum_verifications (kestrum_item_id, verified_at, result, digest) "
    "SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM kestrum_items WHERE id = ?1)";

// The id decides between equal times: of verifications 4 and 9 recorded with the same verified_at,
// 9 is returned.
constexpr const char* kLastVerification =
    "SELECT verified_at, result, digest FROM kestrum_verifications "
    "WHERE kestrum_item_id = ? ORDER BY verified_at DESC, id DESC LIMIT 1";

// With items 2 and 5 sharing a digest, excluding 0 or 5 finds 2, and excluding 2 finds 5. Assigned
// ids start at 1, so 0 excludes nothing. A row whose sha256 is NULL never matches, since SQL
// equality with NULL is not true.
constexpr const char* kFindByDigest = "WHERE sha256 = ? AND id <> ? ORDER BY id ASC LIMIT 1";

constexpr const char* kItemExists = "SELECT 1 FROM kestrum_items WHERE id = ?";
constexpr const char* kDeleteItem = "DELETE FROM kestrum_items WHERE id = ?";
constexpr const char* kDeleteParts = "DELETE FROM kestrum_parts WHERE kestrum_item_id = ?";
constexpr const char* kDeleteVerifications =
    "DELETE FROM kestrum_verifications WHERE kestrum_item_id = ?";

// Expects a statement with a single parameter, the item id. One step runs a DELETE to its end, and
// matching no rows is not an error.
void run_for_item(sqlite::Connection& db, const char* sql, std::int64_t item_id) {
  sqlite::Statement statement(db, sql);
  statement.bind(1, item_id);
  statement.step();
}

}  // namespace

void create_verification_table(sqlite::Connection& db) {
  db.exec_unless_read_only(kCreateVerifications);
  // Tests for the table instead of assuming it, since the creation above may be passed over on a
  // read-only file and an index needs its table.
  if (has_verification_table(db))
    db.create_index(kCreateVerificationIndex);
}

bool has_verification_table(sqlite::Connection& db) {
  sqlite::Statement query(db, kHasVerifications);
  return query.step();
}

bool KestrumDB::remove_item(std::int64_t item_id) const {
  sqlite::Connection db = _connect();
  // Immediate, so that the existence test and the deletes see one state even
  // while another process writes.
  db.exec("BEGIN IMMEDIATE");
  // BEGIN stays outside the try: if it fails, there is no transaction to undo.
  try {
    sqlite::Statement exists(db, kItemExists);
    exists.bind(1, item_id);
    if (!exists.step()) {
      // Gives up the write lock that BEGIN IMMEDIATE took, with nothing changed.
      db.exec("ROLLBACK");
      return false;
    }
    run_for_item(db, kDeleteParts, item_id);
    // Preparing a DELETE on a missing table is an error, which would undo the whole removal, so an
    // index without this table skips the step.
    if (has_verification_table(db))
      run_for_item(db, kDeleteVerifications, item_id);
    delete_provenance(db, item_id);
    delete_checksum_file_row(db, item_id);
    delete_writes(db, item_id);
    delete_placements(db, item_id);
    delete_identity(db, item_id);
    // The item row goes last, after the rows that refer to it, so the order also holds where
    // foreign keys are enforced.
    run_for_item(db, kDeleteItem, item_id);
    db.exec("COMMIT");
  } catch (...) {
    // SQLite ends the transaction by itself on some errors, so it may already be gone. The raw
    // call ignores its result, where a throwing one could replace the exception being passed on.
    if (db.in_transaction())
      sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return true;
}

bool KestrumDB::record_verification(std::int64_t item_id, VerificationResult result,
                                    const std::string& detail) const {
  const std::string now = utc_now();
  sqlite::Connection db = _connect();
  sqlite::Transaction transaction(db);
  sqlite::Statement insert(db, kInsertVerification);
  insert.bind(1, item_id);
  insert.bind(2, now);
  insert.bind(3, std::string(verification_result_text(result)));
  insert.bind(4, detail);
  insert.step();
  // Counts the rows of the latest insert on this connection: 1 when the item existed, 0 when the
  // EXISTS test held the insert back. It has to be read before another write runs here.
  const bool recorded = sqlite3_changes(db.handle()) > 0;
  transaction.commit();
  return recorded;
}

std::optional<VerificationRow> KestrumDB::last_verification(std::int64_t item_id) const {
  sqlite::Connection db = _connect();
  return read_last_verification(db, item_id);
}

std::optional<VerificationRow> read_last_verification(sqlite::Connection& db,
                                                      std::int64_t item_id) {
  // An index without the table reads as an item that was never verified, not as a failure.
  if (!has_verification_table(db))
    return std::nullopt;
  sqlite::Statement query(db, kLastVerification);
  query.bind(1, item_id);
  // The query does not select the item id, so the lambda supplies the one asked for.
  return row_reading::first_row(query, [item_id](const sqlite::Statement& found) {
    return row_reading::read_verification_row(found, item_id);
  });
}

std::optional<ListRow> KestrumDB::find_by_digest(const std::string& sha256,
                                                 std::int64_t except_id) const {
  sqlite::Connection db = _connect();
  sqlite::Statement query(db, row_reading::list_query(kFindByDigest));
  query.bind(1, sha256);
  query.bind(2, except_id);
  return row_reading::first_row(query, row_reading::read_list_row);
}

}  // namespace kestrum
