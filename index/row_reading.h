#pragma once

#include <optional>
#include <string>

#include "index/provenance_table.h"
#include "index/records.h"
#include "index/sqlite.h"

// Reading result rows into records, shared by the index's queries.
namespace kestrum::row_reading {

// The columns of kestrum_items that a ListRow holds, in its order, for the
// column list of a SELECT.
inline constexpr const char* LIST_COLUMNS =
    "id, name, storage_mode, category, file_size, sha256, stored_path, source_url, updated_at";

// "SELECT {LIST_COLUMNS} FROM kestrum_items {rest}".
std::string list_query(const char* rest);

// The current row of a query whose columns begin with LIST_COLUMNS.
ListRow read_list_row(const sqlite::Statement& query);

// The columns of kestrum_items in schema order, from column `first` of the
// current row of `query` on.
ItemRow read_item_row(const sqlite::Statement& query, int first = 0);
// The same into `row`, whose texts' room is used again.
void read_item_row_into(const sqlite::Statement& query, ItemRow& row, int first = 0);

// A verification of item `item_id` from columns verified_at, result and
// digest (or the error, for ERROR) at `first`, `first + 1` and `first + 2`.
VerificationRow read_verification_row(const sqlite::Statement& query, std::int64_t item_id,
                                      int first = 0);

// The columns of kestrum_provenance after its item id, in schema order, from
// column `first` on.
ProvenanceRecord read_provenance_row(const sqlite::Statement& query, int first = 0);

// Steps `query` (parameters bound) once and returns its row as `read` makes
// it from the statement, or nullopt when there is none. Throws SQLite's
// message.
template <typename Read>
auto first_row(sqlite::Statement& query, Read read) -> std::optional<decltype(read(query))> {
  if (!query.step())
    return std::nullopt;
  return read(query);
}

}  // namespace kestrum::row_reading
