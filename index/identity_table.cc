/*
 * Stores what was read from each item's image as one wide row per item and turns such rows back
 * into IdentityRecord. The order of kColumns ties it together: it builds the column lists, the
 * insert's numbered parameters follow it, and read_identity_row_into reads by the same offsets.
 * That reader serves both the lookups here and joins made elsewhere, which put identity_columns at
 * an offset of their own. Reads and deletes treat a missing table as holding no rows, while
 * inserts need it to exist.
 */
#include "index/identity_table.h"

#include <array>
#include <utility>

#include "index/kestrum_db.h"
#include "index/sqlite.h"

namespace kestrum {
namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added only here never reaches an
// index that already has the table.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS kestrum_identity ("
    "kestrum_item_id INTEGER PRIMARY KEY, "
    "format TEXT NOT NULL, "
    "volume_id TEXT, system_id TEXT, volume_set TEXT, publisher TEXT, preparer TEXT, "
    "application TEXT, created TEXT, volume_size INTEGER, "
    "boot_bios INTEGER NOT NULL, boot_uefi INTEGER NOT NULL, hybrid INTEGER NOT NULL, "
    "loopback_cfg INTEGER NOT NULL, disc_info TEXT, "
    "os_id TEXT, os_name TEXT, os_version TEXT, os_arch TEXT, os_kind TEXT, "
    "head_sha256 TEXT, identified_at TEXT NOT NULL, "
    "FOREIGN KEY (kestrum_item_id) REFERENCES kestrum_items(id) ON DELETE CASCADE)";

// For the listing's filters: the system's id or name and its architecture.
constexpr const char* kCreateOsIndex =
    "CREATE INDEX IF NOT EXISTS kestrum_identity_os ON kestrum_identity (os_id, os_arch)";

// The position in this array fixes two other numbers: column i is bound as parameter i + 2 in
// insert_identity and read at first + i in read_identity_row_into. For example boot_bios, at 9, is
// bound as 11 and read at first + 9. A change of order or a new column must be made in all three
// places and in the table's schema. An entry removed without lowering IDENTITY_COLUMN_COUNT still
// compiles and leaves a null pointer at the end.
constexpr std::array<const char*, IDENTITY_COLUMN_COUNT> kColumns = {
    "format",       "volume_id",   "system_id",    "volume_set", "publisher",  "preparer",
    "application",  "created",     "volume_size",  "boot_bios",  "boot_uefi",  "hybrid",
    "loopback_cfg", "disc_info",   "os_id",        "os_name",    "os_version", "os_arch",
    "os_kind",      "head_sha256", "identified_at"};

constexpr const char* kExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kestrum_identity'";

std::string plain_columns() {
  std::string text;
  for (const char* column : kColumns)
    text += std::string(text.empty() ? "" : ", ") + column;
  return text;
}

// The existence test and the insert are one statement, so a remove that
// commits in between cannot leave a row without its item.
std::string insert_sql() {
  // Parameter 1 is the item id and serves twice, as the inserted value and in the EXISTS test,
  // which is why the parameters are numbered. The 21 columns then take ?2 to ?22.
  std::string values = "?1";
  for (std::size_t i = 0; i < kColumns.size(); ++i)
    values += ", ?" + std::to_string(i + 2);
  return "INSERT OR REPLACE INTO kestrum_identity (kestrum_item_id, " + plain_columns() +
         ") SELECT " + values + " WHERE EXISTS (SELECT 1 FROM kestrum_items WHERE id = ?1)";
}

std::int64_t flag(bool value) {
  return value ? 1 : 0;
}

}  // namespace

// The text has no leading comma, so a caller that selects other columns before it adds one: the
// alias "d" gives "d.format, d.volume_id" and so on.
std::string identity_columns(const std::string& alias) {
  std::string text;
  for (const char* column : kColumns)
    text += std::string(text.empty() ? "" : ", ") + alias + "." + column;
  return text;
}

bool has_identity_table(sqlite::Connection& db) {
  sqlite::Statement query(db, kExists);
  return query.step();
}

void create_identity_table(sqlite::Connection& db) {
  db.exec_unless_read_only(kCreate);
  // On an index that can only be read the table may still be missing after the call above, and
  // SQLite cannot create an index on a missing table.
  if (has_identity_table(db))
    db.create_index(kCreateOsIndex);
}

void insert_identity(sqlite::Connection& db, std::int64_t item_id, const IdentityRecord& record) {
  sqlite::Statement insert(db, insert_sql());
  const std::optional<IdentifiedOs>& os = record.os;
  // Without a system all five os columns become NULL together; with one, all five are set. The
  // reader depends on this, since it looks at os_id alone to decide whether the row has a system.
  const auto os_field = [&os](std::string IdentifiedOs::*field) {
    return os ? std::optional<std::string>((*os).*field) : std::nullopt;
  };
  insert.bind(1, item_id);
  insert.bind(2, record.format);
  insert.bind(3, record.volume_id);
  insert.bind(4, record.system_id);
  insert.bind(5, record.volume_set);
  insert.bind(6, record.publisher);
  insert.bind(7, record.preparer);
  insert.bind(8, record.application);
  insert.bind(9, record.created);
  insert.bind(10, record.volume_size);
  insert.bind(11, flag(record.bios));
  insert.bind(12, flag(record.uefi));
  insert.bind(13, flag(record.hybrid));
  insert.bind(14, flag(record.loopback_cfg));
  insert.bind(15, record.disc_info);
  insert.bind(16, os_field(&IdentifiedOs::id));
  insert.bind(17, os_field(&IdentifiedOs::name));
  insert.bind(18, os_field(&IdentifiedOs::version));
  insert.bind(19, os_field(&IdentifiedOs::arch));
  insert.bind(20, os_field(&IdentifiedOs::kind));
  insert.bind(21, record.head_sha256);
  insert.bind(22, record.identified_at);
  insert.step();
}

// No transaction is opened here: the insert is a single statement, which SQLite commits by itself.
void record_identity(const KestrumDB& index, std::int64_t item_id, const IdentityRecord& record) {
  sqlite::Connection db(index.db_path);
  insert_identity(db, item_id, record);
}

std::optional<IdentityRecord> read_identity_row(const sqlite::Statement& query, int first) {
  std::optional<IdentityRecord> record;
  read_identity_row_into(query, first, record);
  return record;
}

void read_identity_row_into(const sqlite::Statement& query, int first,
                            std::optional<IdentityRecord>& into) {
  if (query.optional_int64_column(first + 9) == std::nullopt) {
    // boot_bios is NOT NULL: NULL here is a LEFT JOIN that found no row.
    into.reset();
    return;
  }
  // A record already held is filled in place, so every member must be assigned below; one left out
  // would keep its value from the row read before.
  IdentityRecord& record = into ? *into : into.emplace();
  query.text_column_into(first, record.format);
  query.optional_text_column_into(first + 1, record.volume_id);
  query.optional_text_column_into(first + 2, record.system_id);
  query.optional_text_column_into(first + 3, record.volume_set);
  query.optional_text_column_into(first + 4, record.publisher);
  query.optional_text_column_into(first + 5, record.preparer);
  query.optional_text_column_into(first + 6, record.application);
  query.optional_text_column_into(first + 7, record.created);
  record.volume_size = query.optional_int64_column(first + 8);
  record.bios = query.int64_column(first + 9) != 0;
  record.uefi = query.int64_column(first + 10) != 0;
  record.hybrid = query.int64_column(first + 11) != 0;
  record.loopback_cfg = query.int64_column(first + 12) != 0;
  query.optional_text_column_into(first + 13, record.disc_info);
  // The old id is moved out so that its buffer can take the new text before it is known whether
  // this row has a system. It is moved back if there is one; otherwise the whole system is
  // dropped, so the emptied id is never seen.
  std::optional<std::string> os_id;
  if (record.os)
    os_id = std::move(record.os->id);
  query.optional_text_column_into(first + 14, os_id);
  if (os_id) {
    IdentifiedOs& os = record.os ? *record.os : record.os.emplace();
    os.id = std::move(*os_id);
    // These four columns may be NULL by the schema but are read as plain text, because
    // insert_identity sets them whenever it sets os_id.
    query.text_column_into(first + 15, os.name);
    query.text_column_into(first + 16, os.version);
    query.text_column_into(first + 17, os.arch);
    query.text_column_into(first + 18, os.kind);
  } else {
    record.os.reset();
  }
  query.optional_text_column_into(first + 19, record.head_sha256);
  query.text_column_into(first + 20, record.identified_at);
}

std::optional<IdentityRecord> read_identity(sqlite::Connection& db, std::int64_t item_id) {
  if (!has_identity_table(db))
    return std::nullopt;
  // The item id is not selected, so the identity columns start at 0; all_identities selects it
  // first and passes 1.
  sqlite::Statement query(
      db, "SELECT " + plain_columns() + " FROM kestrum_identity WHERE kestrum_item_id = ?");
  query.bind(1, item_id);
  if (!query.step())
    return std::nullopt;
  return read_identity_row(query, 0);
}

std::optional<IdentityRecord> get_identity(const KestrumDB& index, std::int64_t item_id) {
  sqlite::Connection db(index.db_path);
  return read_identity(db, item_id);
}

std::map<std::int64_t, IdentityRecord> all_identities(const KestrumDB& index) {
  sqlite::Connection db(index.db_path);
  std::map<std::int64_t, IdentityRecord> rows;
  if (!has_identity_table(db))
    return rows;
  sqlite::Statement query(db,
                          "SELECT kestrum_item_id, " + plain_columns() + " FROM kestrum_identity");
  // The reader returns nullopt only for a NULL boot_bios, which the schema forbids in a stored
  // row, so the result can be dereferenced without a test.
  while (query.step())
    rows.emplace(query.int64_column(0), *read_identity_row(query, 1));
  return rows;
}

std::vector<std::int64_t> unidentified_items(const KestrumDB& index) {
  sqlite::Connection db(index.db_path);
  // Without the table every item counts as unidentified. NOT IN would match nothing if the inner
  // list held a NULL, but an INTEGER PRIMARY KEY cannot be NULL.
  const std::string sql =
      has_identity_table(db)
          ? "SELECT id FROM kestrum_items WHERE id NOT IN (SELECT kestrum_item_id FROM "
            "kestrum_identity) ORDER BY id"
          : "SELECT id FROM kestrum_items ORDER BY id";
  sqlite::Statement query(db, sql);
  std::vector<std::int64_t> ids;
  while (query.step())
    ids.push_back(query.int64_column(0));
  return ids;
}

void delete_identity(sqlite::Connection& db, std::int64_t item_id) {
  if (!has_identity_table(db))
    return;
  sqlite::Statement remove(db, "DELETE FROM kestrum_identity WHERE kestrum_item_id = ?");
  remove.bind(1, item_id);
  remove.step();
}

}  // namespace kestrum
