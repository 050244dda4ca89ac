#pragma once

#include <optional>
#include <string>

namespace kestrum {

namespace sqlite {
class Connection;
}

// What makes the tables of the index behind `db` not the program's own: the
// first of its tables (kestrum_items, kestrum_parts, kestrum_provenance,
// kestrum_verifications, kestrum_checksum_files) that exists but lacks a
// column the program reads or writes, as "kestrum_items has no column
// {column}". nullopt when every table that exists has them all; missing
// tables are no fault, since opening creates them. Throws KestrumError with
// SQLite's message when the schema cannot be read. The thread that holds
// `db`.
std::optional<std::string> foreign_schema(sqlite::Connection& db);

// The message for an index file at `db_path` whose tables are not the
// program's (`finding` from foreign_schema): "Not a Quillfen index:
// {db_path} ({finding}); kestrum recover can rebuild it".
std::string foreign_schema_message(const std::string& db_path, const std::string& finding);

}  // namespace kestrum
