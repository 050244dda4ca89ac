#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kestrum {

class KestrumDB;
namespace sqlite {
class Connection;
}

// kestrum_checksum_files records which file in meta is an item's checksum
// file, one row per item, so that finding it never depends on its name or
// on which of several same-named files holds the item's line. Items stored
// before the table existed, or whose row a killed process did not write,
// have none.

// Creates the table when it is missing; on an index that can only be read it
// stays missing and every item reads as having no recorded file.
void create_checksum_file_table(sqlite::Connection& db);

// Records `path` as the checksum file of item `item_id`, replacing an earlier
// record; nothing is recorded when the item no longer exists (a remove came
// first). Opens its own connection. Throws KestrumError with SQLite's message.
void record_checksum_file(const KestrumDB& index, std::int64_t item_id, const std::string& path);

// Records `path` as the checksum file of the new item `item_id` inside the
// caller's transaction (KestrumDB::add_item_with_parts).
void insert_checksum_file(sqlite::Connection& db, std::int64_t item_id, const std::string& path);

// The item's recorded checksum file, or nullopt. Opens its own connection.
std::optional<std::string> recorded_checksum_file(const KestrumDB& index, std::int64_t item_id);

// Every recorded checksum file, by item id. Opens its own connection.
std::map<std::int64_t, std::string> recorded_checksum_files(const KestrumDB& index);

// Deletes the item's row inside the caller's transaction, when the table
// exists.
void delete_checksum_file_row(sqlite::Connection& db, std::int64_t item_id);

}  // namespace kestrum
