#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

class KestrumDB;
namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

// The system an image holds, as the system database names it.
struct IdentifiedOs {
  std::string id;       // short id, "debian11"
  std::string name;     // "Debian 11"
  std::string version;  // "11"
  std::string arch;     // "x86_64"
  std::string kind;     // "installer" or "live"
  bool operator==(const IdentifiedOs&) const = default;
};

// What was read from an item's image: one row of kestrum_identity. Texts
// that the image leaves blank are nullopt.
struct IdentityRecord {
  std::string format = "unknown";  // "iso9660", "udf" or "unknown"
  std::optional<std::string> volume_id;
  std::optional<std::string> system_id;
  std::optional<std::string> volume_set;
  std::optional<std::string> publisher;
  std::optional<std::string> preparer;
  std::optional<std::string> application;
  std::optional<std::string> created;       // ISO 8601, UTC
  std::optional<std::int64_t> volume_size;  // bytes, as the descriptor says
  bool bios = false;
  bool uefi = false;
  bool hybrid = false;  // a partition table in the system area
  bool loopback_cfg = false;
  std::optional<std::string> disc_info;
  std::optional<IdentifiedOs> os;
  std::optional<std::string> head_sha256;  // of the image's first MiB (all of a shorter one)
  std::string identified_at;               // UTC timestamp text
  bool operator==(const IdentityRecord&) const = default;
};

// Creates kestrum_identity when it is missing, so that an index made before
// the table existed gains it when opened; on an index that can only be read
// it stays missing and no item has an identity.
void create_identity_table(sqlite::Connection& db);

// Records (or replaces) the item's row, inside the caller's transaction when
// there is one; nothing when the item is gone. Throws KestrumError with
// SQLite's message.
void insert_identity(sqlite::Connection& db, std::int64_t item_id, const IdentityRecord& record);
// The same on a connection of its own. Any thread.
void record_identity(const KestrumDB& index, std::int64_t item_id, const IdentityRecord& record);

// The item's row, or nullopt. Throws KestrumError with SQLite's message.
std::optional<IdentityRecord> read_identity(sqlite::Connection& db, std::int64_t item_id);
std::optional<IdentityRecord> get_identity(const KestrumDB& index, std::int64_t item_id);

// Every item's row, by item id; empty without the table.
std::map<std::int64_t, IdentityRecord> all_identities(const KestrumDB& index);

// The ids of the items without a row, lowest first.
std::vector<std::int64_t> unidentified_items(const KestrumDB& index);

// Deletes the item's row inside the caller's transaction; nothing without
// the table.
void delete_identity(sqlite::Connection& db, std::int64_t item_id);

// The row whose identity_columns start at column `first`, or nullopt when
// they are NULL (a LEFT JOIN that found none).
std::optional<IdentityRecord> read_identity_row(const sqlite::Statement& query, int first);
// The same into `into`, whose texts' room is used again.
void read_identity_row_into(const sqlite::Statement& query, int first,
                            std::optional<IdentityRecord>& into);

// How many columns identity_columns names.
inline constexpr int IDENTITY_COLUMN_COUNT = 21;

// The columns of kestrum_identity after its item id, in schema order, each
// prefixed by "{alias}.".
std::string identity_columns(const std::string& alias);

// True when kestrum_identity exists.
bool has_identity_table(sqlite::Connection& db);

}  // namespace kestrum
