#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "index/records.h"

namespace kestrum {

namespace sqlite {
class Connection;
}

// The index database: an SQLite file holding kestrum_items, kestrum_parts,
// kestrum_provenance (index/provenance_table.h), kestrum_verifications,
// kestrum_checksum_files (index/checksum_file_table.h) and kestrum_identity
// (index/identity_table.h).
// The object holds only the file's path; every operation opens its own
// connection (busy timeout 5 s) on the calling thread and closes it before it
// returns, so one object may be used from several threads at once. Writes run
// in a deferred transaction that is committed before return and rolled back on
// failure. Every failure throws KestrumError with SQLite's own message.
class KestrumDB {
 public:
  // Stores the path and creates the tables when missing, and the indexes the
  // queries use (so an index made before they existed gains them); where one
  // cannot be made (a file that can only be read) it stays missing and the
  // queries work without it. Throws when the file cannot be opened, is not
  // a database, or a table cannot be created; throws
  // KestrumError(foreign_schema_message(...), ErrorKind::corrupt) when a
  // table of the program's names lacks its columns (schema_check.h).
  explicit KestrumDB(std::string db_path);

  // Inserts one item row (created_at = updated_at = utc_now()) and returns its id.
  std::int64_t add_item(const ItemPayload& payload) const;

  // Inserts the part rows in order, with one shared created_at, in one
  // transaction: all of them or none. An empty sequence writes nothing.
  void add_parts(std::int64_t item_id, const std::vector<PartRecord>& parts) const;

  // add_item and add_parts in one transaction, so that no reader ever sees the
  // item without its parts and a failure leaves neither. `also`, when given,
  // writes further rows about the new item (given its id) on the same
  // connection inside that transaction. Returns the new id.
  std::int64_t add_item_with_parts(
      const ItemPayload& payload, const std::vector<PartRecord>& parts,
      const std::function<void(sqlite::Connection&, std::int64_t)>& also = {}) const;

  // Every item, most recently updated first; ties by id descending.
  std::vector<ListRow> list_items() const;

  // The item with `item_id`, or nullopt.
  std::optional<ItemRow> get_item(std::int64_t item_id) const;

  // The item's parts in recording order; empty when it has none.
  std::vector<PartRow> get_parts(std::int64_t item_id) const;

  // Sets status and a fresh updated_at; an unknown id changes nothing.
  void update_status(std::int64_t item_id, const std::string& status) const;

  // Deletes the item's row, its part rows, verification records, provenance
  // row, checksum file record, drive writes, media placements and identity in one
  // transaction. Returns false, changing nothing, when no item has that id.
  bool remove_item(std::int64_t item_id) const;

  // Records one verification of the item at utc_now(): whether its stored
  // bytes matched the recorded digest, with the digest they have now, or
  // that they could not be read, with the reason. Returns false, recording
  // nothing, when no item has that id (one removed while it was verified).
  bool record_verification(std::int64_t item_id, VerificationResult result,
                           const std::string& detail) const;

  // The item's most recent verification (the last recorded on a tie of
  // times), or nullopt when it was never verified.
  std::optional<VerificationRow> last_verification(std::int64_t item_id) const;

  // The earliest item (lowest id) whose digest is `sha256`, other than
  // `except_id`; nullopt when there is none.
  std::optional<ListRow> find_by_digest(const std::string& sha256,
                                        std::int64_t except_id = 0) const;

  // As add_item_with_parts, but with `created_at` (a UTC timestamp text) as
  // both created_at and updated_at of the item and its parts: an item whose
  // index row is recreated from its stored files keeps their times.
  std::int64_t add_item_with_parts_at(
      const ItemPayload& payload, const std::vector<PartRecord>& parts,
      const std::string& created_at,
      const std::function<void(sqlite::Connection&, std::int64_t)>& also = {}) const;

  const std::string db_path;

 private:
  // A new connection on db_path, for one operation on the calling thread.
  sqlite::Connection _connect() const;
  void _init_db() const;
};

// KestrumDB's reads of one item, on a connection to its db_path that the
// caller holds: for a caller that reads many items in a row, which would
// otherwise open a connection for each read. Each read is a statement of its
// own, so no lock is held between them. Results and failures as the methods
// of the same names. The thread that holds the connection.
std::optional<ItemRow> read_item(sqlite::Connection& db, std::int64_t item_id);
std::vector<PartRow> read_parts(sqlite::Connection& db, std::int64_t item_id);
std::optional<VerificationRow> read_last_verification(sqlite::Connection& db, std::int64_t item_id);

}  // namespace kestrum
