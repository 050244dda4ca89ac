/*
 * Stores and reads back one provenance row per item. Writes run on a connection the caller passes
 * in, so they join whatever transaction it has open, while get_provenance and kept_evidence each
 * open their own connection from the index's path. Both single-row readers end in read_provenance,
 * which hands the row to row_reading. The SQL texts, the bind numbers and the column positions in
 * row_reading depend on one another, so a new column has to be added to them together.
 */
#include "index/provenance_table.h"

#include <utility>

#include "index/kestrum_db.h"
#include "index/row_reading.h"
#include "index/sqlite.h"

namespace kestrum {
namespace {

// The item id is itself the primary key, so an item can have at most one row and a second plain
// INSERT for it fails.
constexpr const char* kCreateProvenance =
    "CREATE TABLE IF NOT EXISTS kestrum_provenance ("
    "kestrum_item_id INTEGER PRIMARY KEY, "
    "checksum TEXT NOT NULL, "
    "published_name TEXT, "
    "sums_source TEXT, "
    "sums_name TEXT, "
    "expected_sha256 TEXT, "
    "signature TEXT NOT NULL, "
    "signer_fingerprint TEXT, "
    "signer_user_id TEXT, "
    "kept_sums_path TEXT, "
    "kept_signature_path TEXT, "
    "checked_at TEXT NOT NULL, "
    "FOREIGN KEY (kestrum_item_id) REFERENCES kestrum_items(id) ON DELETE CASCADE)";

constexpr const char* kInsertProvenance =
    "INSERT INTO kestrum_provenance (kestrum_item_id, checksum, published_name, sums_source, "
    "sums_name, expected_sha256, signature, signer_fingerprint, signer_user_id, kept_sums_path, "
    "kept_signature_path, checked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The item id is left out of the list, so checksum is column 0 and checked_at column 10, as
// read_provenance_row expects with its default `first`.
constexpr const char* kGetProvenance =
    "SELECT checksum, published_name, sums_source, sums_name, expected_sha256, signature, "
    "signer_fingerprint, signer_user_id, kept_sums_path, kept_signature_path, checked_at "
    "FROM kestrum_provenance WHERE kestrum_item_id = ?";

constexpr const char* kKeptEvidence =
    "SELECT kestrum_item_id, kept_sums_path, kept_signature_path FROM kestrum_provenance "
    "ORDER BY kestrum_item_id";

constexpr const char* kDeleteProvenance =
    "DELETE FROM kestrum_provenance WHERE kestrum_item_id = ?";

}  // namespace

void create_provenance_table(sqlite::Connection& db) {
  db.exec(kCreateProvenance);
}

void insert_provenance(sqlite::Connection& db, std::int64_t item_id,
                       const ProvenanceRecord& record) {
  // Bind numbers follow the column list of kInsertProvenance, with the item id as 1. Optionals
  // without a value go in as NULL.
  sqlite::Statement insert(db, kInsertProvenance);
  insert.bind(1, item_id);
  insert.bind(2, record.checksum);
  insert.bind(3, record.published_name);
  insert.bind(4, record.sums_source);
  insert.bind(5, record.sums_name);
  insert.bind(6, record.expected_sha256);
  insert.bind(7, record.signature);
  insert.bind(8, record.signer_fingerprint);
  insert.bind(9, record.signer_user_id);
  insert.bind(10, record.kept_sums_path);
  insert.bind(11, record.kept_signature_path);
  insert.bind(12, record.checked_at);
  insert.step();
}

std::optional<ProvenanceRecord> get_provenance(const KestrumDB& index, std::int64_t item_id) {
  sqlite::Connection db(index.db_path);
  return read_provenance(db, item_id);
}

std::vector<KeptEvidence> kept_evidence(const KestrumDB& index) {
  sqlite::Connection db(index.db_path);
  sqlite::Statement query(db, kKeptEvidence);
  std::vector<KeptEvidence> kept;
  while (query.step()) {
    // Column 1 is the checksum file and column 2 the signature, which gives the promised order. A
    // NULL path adds nothing: an item with both paths yields two entries, one with just a
    // signature yields one.
    for (const int column : {1, 2}) {
      if (auto path = query.optional_text_column(column))
        kept.push_back({query.int64_column(0), std::move(*path)});
    }
  }
  return kept;
}

void delete_provenance(sqlite::Connection& db, std::int64_t item_id) {
  sqlite::Statement remove(db, kDeleteProvenance);
  remove.bind(1, item_id);
  // Deleting for an item that has no row matches nothing and is no error.
  remove.step();
}

std::optional<ProvenanceRecord> read_provenance(sqlite::Connection& db, std::int64_t item_id) {
  sqlite::Statement query(db, kGetProvenance);
  query.bind(1, item_id);
  // The lambda lets read_provenance_row use its default `first` of 0, which a plain function
  // pointer would lose.
  return row_reading::first_row(query, [](const sqlite::Statement& found) {
    return row_reading::read_provenance_row(found);
  });
}

}  // namespace kestrum
