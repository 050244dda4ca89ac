/*
 * Compares the tables found in a database with a fixed list of columns per table and reports the
 * first one lacking. foreign_schema asks SQLite for each listed table's column names and stops at
 * the first gap; its text is what foreign_schema_message takes as `finding`. Extra columns are
 * ignored, and so are tables that are not listed.
 */
#include "index/schema_check.h"

#include <array>
#include <set>
#include <string_view>
#include <vector>

#include "index/sqlite.h"

namespace kestrum {
namespace {

// The names are views of string literals, which live as long as the program.
struct TableColumns {
  const char* table;
  std::vector<std::string_view> columns;
};

// The columns that the statements of the index layer name, per table.
const std::array<TableColumns, 6>& own_tables() {
  // Built once, on the first call, and shared afterwards. The order of the entries decides which
  // gap is reported when several tables have one.
  static const std::array<TableColumns, 6> tables = {{
      {"kestrum_items",
       {"id", "name", "source_url", "original_path", "stored_path", "storage_mode", "category",
        "sha256", "file_size", "split_size_mb", "part_count", "status", "created_at",
        "updated_at"}},
      {"kestrum_parts",
       {"id", "kestrum_item_id", "part_name", "part_path", "part_size", "created_at"}},
      {"kestrum_provenance",
       {"kestrum_item_id", "checksum", "published_name", "sums_source", "sums_name",
        "expected_sha256", "signature", "signer_fingerprint", "signer_user_id", "kept_sums_path",
        "kept_signature_path", "checked_at"}},
      {"kestrum_verifications", {"id", "kestrum_item_id", "verified_at", "result", "digest"}},
      {"kestrum_checksum_files", {"kestrum_item_id", "path"}},
      {"kestrum_identity",
       {"kestrum_item_id", "format",       "volume_id",   "system_id",    "volume_set",
        "publisher",       "preparer",     "application", "created",      "volume_size",
        "boot_bios",       "boot_uefi",    "hybrid",      "loopback_cfg", "disc_info",
        "os_id",           "os_name",      "os_version",  "os_arch",      "os_kind",
        "head_sha256",     "identified_at"}},
  }};
  return tables;
}

}  // namespace

std::optional<std::string> foreign_schema(sqlite::Connection& db) {
  for (const TableColumns& own : own_tables()) {
    sqlite::Statement query(db, "SELECT name FROM pragma_table_info(?)");
    query.bind(1, std::string(own.table));
    // std::less<> lets contains() look up a string_view without building a string for each column.
    std::set<std::string, std::less<>> present;
    while (query.step())
      present.insert(query.text_column(0));
    if (present.empty())
      continue;  // no such table
    for (const std::string_view column : own.columns) {
      // A kestrum_parts table without part_size, for example, gives "kestrum_parts has no column
      // part_size".
      if (!present.contains(column))
        return std::string(own.table) + " has no column " + std::string(column);
    }
  }
  return std::nullopt;
}

std::string foreign_schema_message(const std::string& db_path, const std::string& finding) {
  return "Not a Quillfen index: " + db_path + " (" + finding + "); kestrum recover can rebuild it";
}

}  // namespace kestrum
