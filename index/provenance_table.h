#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

class KestrumDB;
namespace sqlite {
class Connection;
}

// What was found out about an item's origin when it was stored: one row of
// kestrum_provenance. An item without a row was stored before origins were
// checked.
struct ProvenanceRecord {
  std::string checksum;                        // "matched" or "not found"
  std::optional<std::string> published_name;   // the image's file name as published
  std::optional<std::string> sums_source;      // where the checksums came from (URL or path)
  std::optional<std::string> sums_name;        // the checksum file's name as published
  std::optional<std::string> expected_sha256;  // the published digest
  std::string signature = "none";              // "good", "unknown key" or "none"
  std::optional<std::string> signer_fingerprint;
  std::optional<std::string> signer_user_id;
  std::optional<std::string> kept_sums_path;       // the copy kept in meta
  std::optional<std::string> kept_signature_path;  // the detached signature kept in meta
  std::string checked_at;                          // UTC timestamp text
};

// Creates kestrum_provenance when it is missing; an existing table is left
// as it is. Called when an index is opened, so that an archive made before
// the table existed gains it with every other row untouched.
void create_provenance_table(sqlite::Connection& db);

// Inserts the item's row inside the caller's transaction. Throws
// KestrumError with SQLite's message (a second row for one item included).
void insert_provenance(sqlite::Connection& db, std::int64_t item_id,
                       const ProvenanceRecord& record);

// The item's row, or nullopt when it has none. Opens its own connection on
// the calling thread. Throws KestrumError with SQLite's message.
std::optional<ProvenanceRecord> get_provenance(const KestrumDB& index, std::int64_t item_id);

// One file in meta that an item's provenance row names as kept evidence
// (its kept checksum file or detached signature).
struct KeptEvidence {
  std::int64_t item_id = 0;
  std::string path;
};

// The kept evidence files of every item, by item id then checksum file
// before signature. Opens its own connection. Throws KestrumError with
// SQLite's message.
std::vector<KeptEvidence> kept_evidence(const KestrumDB& index);

// Deletes the item's row inside the caller's transaction.
void delete_provenance(sqlite::Connection& db, std::int64_t item_id);

// As get_provenance, on a connection to the index that the caller holds
// (read_item in index/kestrum_db.h tells why). The thread that holds it.
std::optional<ProvenanceRecord> read_provenance(sqlite::Connection& db, std::int64_t item_id);

}  // namespace kestrum
