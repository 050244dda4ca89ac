#pragma once

#include <optional>
#include <string>

namespace kestrum {

// Checks the index file at `db_path` without changing it: SQLite's
// integrity check must pass, kestrum_items and kestrum_parts, where they
// exist, must be readable, and the program's tables that exist must have its
// columns (foreign_schema). Returns what is wrong (SQLite's message, the
// integrity check's first finding, or foreign_schema's), or nullopt when the file is sound or
// missing. Throws SQLite's message when another connection keeps the file
// locked past the busy timeout. Any thread.
std::optional<std::string> index_damage(const std::string& db_path);

}  // namespace kestrum
