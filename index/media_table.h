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

// A registered medium: one row of kestrum_media. The file system's UUID finds
// it again wherever it is mounted.
struct MediumRecord {
  std::int64_t id = 0;
  std::string name;
  std::string uuid;
  std::string label;      // empty when the file system has none
  std::string fs_type;    // as libblkid names it: "ext4", "vfat", ...
  std::int64_t size = 0;  // the file system's total bytes when last seen
  std::int64_t free = 0;  // its free bytes when last seen
  std::string model;      // the drive's model, empty when unknown
  std::string serial;     // the drive's serial, empty when unknown
  std::string added_at;   // UTC timestamp text
  std::string seen_at;    // UTC timestamp text
};

// One copy of an item on a medium: one row of kestrum_placements.
struct PlacementRecord {
  std::int64_t medium_id = 0;
  std::int64_t item_id = 0;
  std::string path;  // relative to the medium's top folder, "isos/a.iso"
  std::string written_at;
  std::string verified_at;
  std::string result;       // "OK", "CORRUPT", "MISSING" or "STALE"
  std::string medium_name;  // filled by the reading functions
};

// Creates kestrum_media and kestrum_placements when missing, as
// create_write_table does for its table. Throws KestrumError.
void create_media_tables(sqlite::Connection& db);

// Every function below opens its own connection and throws KestrumError with
// SQLite's message. Any thread.

// Inserts `medium` (id ignored) and returns its id. Throws KestrumError("A
// medium named {name} is already registered") or ("This medium is already
// registered as {name}") on a clash.
std::int64_t add_medium(const KestrumDB& index, const MediumRecord& medium);
// All media in name order.
std::vector<MediumRecord> list_media(const KestrumDB& index);
std::optional<MediumRecord> find_medium(const KestrumDB& index, const std::string& name);
// Stores the sizes and seen time of medium `medium.id`.
void update_medium_seen(const KestrumDB& index, const MediumRecord& medium);
// Forgets the medium and its placements; false when no medium had that name.
bool remove_medium(const KestrumDB& index, const std::string& name);
// The number of placements recorded on each medium, by medium id.
std::int64_t placement_count(const KestrumDB& index, std::int64_t medium_id);

// Inserts or replaces the placement at (medium, path) when its item is in the
// index; false, recording nothing, when it is not.
bool record_placement(const KestrumDB& index, const PlacementRecord& placement);
// Removes the placement at (medium, path); nothing when none.
void delete_placement(const KestrumDB& index, std::int64_t medium_id, const std::string& path);
// The placements on one medium, in path order.
std::vector<PlacementRecord> placements_on(const KestrumDB& index, std::int64_t medium_id);
// The item's placements on every medium, by medium name then path; empty when
// the tables are missing.
std::vector<PlacementRecord> placements_of(const KestrumDB& index, std::int64_t item_id);

// Deletes the item's placements inside the caller's transaction.
void delete_placements(sqlite::Connection& db, std::int64_t item_id);

}  // namespace kestrum
