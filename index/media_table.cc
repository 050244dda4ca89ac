/*
 * Keeps a register of storage media and of the item copies placed on them, in two tables of the
 * index database. The functions that take a KestrumDB use only its path and open a connection of
 * their own, while create_media_tables and delete_placements work on the caller's, the latter so
 * that it can join the transaction that removes an item. A medium has to be registered first,
 * because placements refer to it by id and take its name through a join when read. A placement is
 * identified by medium and path, so recording the same path again replaces the earlier row.
 */
#include "index/media_table.h"

#include <algorithm>
#include <tuple>

#include "archive/errors.h"
#include "index/kestrum_db.h"
#include "index/row_reading.h"
#include "index/sqlite.h"

namespace kestrum {
namespace {

// The UNIQUE constraints are what finally keep names and UUIDs distinct. add_medium looks for
// clashes beforehand so that it can name the medium concerned.
constexpr const char* kCreateMedia =
    "CREATE TABLE IF NOT EXISTS kestrum_media ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL UNIQUE, "
    "uuid TEXT NOT NULL UNIQUE, "
    "label TEXT NOT NULL, "
    "fs_type TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "free INTEGER NOT NULL, "
    "model TEXT NOT NULL, "
    "serial TEXT NOT NULL, "
    "added_at TEXT NOT NULL, "
    "seen_at TEXT NOT NULL)";

// The UNIQUE pair is the key that record_placement's INSERT OR REPLACE conflicts on. The item is
// not part of it, so a different item recorded at the same path takes the place of the old one,
// while one item may have several paths on a medium.
constexpr const char* kCreatePlacements =
    "CREATE TABLE IF NOT EXISTS kestrum_placements ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "medium_id INTEGER NOT NULL, "
    "kestrum_item_id INTEGER NOT NULL, "
    "path TEXT NOT NULL, "
    "written_at TEXT NOT NULL, "
    "verified_at TEXT NOT NULL, "
    "result TEXT NOT NULL, "
    "UNIQUE (medium_id, path), "
    "FOREIGN KEY (medium_id) REFERENCES kestrum_media(id) ON DELETE CASCADE, "
    "FOREIGN KEY (kestrum_item_id) REFERENCES kestrum_items(id) ON DELETE CASCADE)";

// Serves the lookups by item in placements_of and delete_placements; the index behind UNIQUE
// (medium_id, path) starts with the medium and cannot.
constexpr const char* kCreatePlacementsIndex =
    "CREATE INDEX IF NOT EXISTS kestrum_placements_item ON kestrum_placements (kestrum_item_id)";

// Looks for the placements table alone and lets it stand for both, as create_media_tables makes it
// second.
constexpr const char* kHasPlacements =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kestrum_placements'";

// Ends in a space so that a WHERE or ORDER BY clause can be appended. read_medium takes the
// columns by position, so the two must change together.
constexpr const char* kMediumColumns =
    "SELECT id, name, uuid, label, fs_type, size, free, model, serial, added_at, seen_at "
    "FROM kestrum_media ";

// The inner join supplies the medium's name as the seventh column and leaves out a placement whose
// medium has no row. Clauses appended here must use the aliases p and m.
constexpr const char* kPlacementColumns =
    "SELECT p.medium_id, p.kestrum_item_id, p.path, p.written_at, p.verified_at, p.result, "
    "m.name FROM kestrum_placements p JOIN kestrum_media m ON m.id = p.medium_id ";

bool has_media_tables(sqlite::Connection& db) {
  sqlite::Statement query(db, kHasPlacements);
  return query.step();
}

MediumRecord read_medium(const sqlite::Statement& row) {
  MediumRecord medium;
  medium.id = row.int64_column(0);
  medium.name = row.text_column(1);
  medium.uuid = row.text_column(2);
  medium.label = row.text_column(3);
  medium.fs_type = row.text_column(4);
  medium.size = row.int64_column(5);
  medium.free = row.int64_column(6);
  medium.model = row.text_column(7);
  medium.serial = row.text_column(8);
  medium.added_at = row.text_column(9);
  medium.seen_at = row.text_column(10);
  return medium;
}

// Expects a query built on kPlacementColumns with its parameters already bound, and steps it to
// the end.
std::vector<PlacementRecord> read_placements(sqlite::Statement& query) {
  std::vector<PlacementRecord> placements;
  while (query.step()) {
    PlacementRecord placement;
    placement.medium_id = query.int64_column(0);
    placement.item_id = query.int64_column(1);
    placement.path = query.text_column(2);
    placement.written_at = query.text_column(3);
    placement.verified_at = query.text_column(4);
    placement.result = query.text_column(5);
    placement.medium_name = query.text_column(6);
    placements.push_back(std::move(placement));
  }
  return placements;
}

}  // namespace

void create_media_tables(sqlite::Connection& db) {
  db.exec_unless_read_only(kCreateMedia);
  db.exec_unless_read_only(kCreatePlacements);
  if (has_media_tables(db))
    db.create_index(kCreatePlacementsIndex);
}

// Compares the new medium with each registered one inside the transaction that inserts it, and
// throws before writing on a clash. The id in the argument is not used; SQLite assigns one.
std::int64_t add_medium(const KestrumDB& index, const MediumRecord& medium) {
  sqlite::Connection db(index.db_path);
  sqlite::Transaction transaction(db);
  // The lambda collects the rows first, so the query is finalized before the loop starts and is no
  // longer open when the insert runs. The loop keeps the returned vector alive.
  for (const MediumRecord& known : [&] {
         sqlite::Statement query(db, std::string(kMediumColumns) + "ORDER BY name");
         std::vector<MediumRecord> all;
         while (query.step())
           all.push_back(read_medium(query));
         return all;
       }()) {
    // Within one row the UUID is compared first, but rows come in name order. With A (uuid 1) and
    // B (uuid 2) registered, adding a medium named A with uuid 2 meets row A first and reports the
    // name clash.
    if (known.uuid == medium.uuid)
      throw KestrumError("This medium is already registered as " + known.name);
    if (known.name == medium.name)
      throw KestrumError("A medium named " + medium.name + " is already registered");
  }
  sqlite::Statement insert(
      db,
      "INSERT INTO kestrum_media (name, uuid, label, fs_type, size, free, "
      "model, serial, added_at, seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, medium.name);
  insert.bind(2, medium.uuid);
  insert.bind(3, medium.label);
  insert.bind(4, medium.fs_type);
  insert.bind(5, medium.size);
  insert.bind(6, medium.free);
  insert.bind(7, medium.model);
  insert.bind(8, medium.serial);
  insert.bind(9, medium.added_at);
  insert.bind(10, medium.seen_at);
  insert.step();
  transaction.commit();
  return db.last_insert_rowid();
}

// Gives an empty list when the tables are missing. Names sort by SQLite's default byte comparison,
// so "Zeta" comes before "alpha".
std::vector<MediumRecord> list_media(const KestrumDB& index) {
  sqlite::Connection db(index.db_path);
  std::vector<MediumRecord> media;
  if (!has_media_tables(db))
    return media;
  sqlite::Statement query(db, std::string(kMediumColumns) + "ORDER BY name");
  while (query.step())
    media.push_back(read_medium(query));
  return media;
}

// Searches the full list for an exact, case-sensitive match, and so also gives nullopt when the
// tables are missing. The loop variable is a reference into a temporary vector, and without the
// explicit move the record would be copied out.
std::optional<MediumRecord> find_medium(const KestrumDB& index, const std::string& name) {
  for (MediumRecord& medium : list_media(index))
    if (medium.name == name)
      return std::move(medium);
  return std::nullopt;
}

// A single statement commits by itself, so no transaction is opened. Name, UUID and the drive's
// details stay as registered, and an unknown id changes nothing.
void update_medium_seen(const KestrumDB& index, const MediumRecord& medium) {
  sqlite::Connection db(index.db_path);
  sqlite::Statement update(db,
                           "UPDATE kestrum_media SET size = ?, free = ?, seen_at = ? WHERE id = ?");
  update.bind(1, medium.size);
  update.bind(2, medium.free);
  update.bind(3, medium.seen_at);
  update.bind(4, medium.id);
  update.step();
}

bool remove_medium(const KestrumDB& index, const std::string& name) {
  const std::optional<MediumRecord> medium = find_medium(index, name);
  if (!medium)
    return false;
  sqlite::Connection db(index.db_path);
  sqlite::Transaction transaction(db);
  // Placements are deleted by their own statement, ahead of the medium they refer to, so the
  // result does not depend on the foreign key cascade being enabled. One transaction covers both
  // deletes.
  sqlite::Statement placements(db, "DELETE FROM kestrum_placements WHERE medium_id = ?");
  placements.bind(1, medium->id);
  placements.step();
  sqlite::Statement remove(db, "DELETE FROM kestrum_media WHERE id = ?");
  remove.bind(1, medium->id);
  remove.step();
  transaction.commit();
  return true;
}

std::int64_t placement_count(const KestrumDB& index, std::int64_t medium_id) {
  sqlite::Connection db(index.db_path);
  sqlite::Statement query(db, "SELECT COUNT(*) FROM kestrum_placements WHERE medium_id = ?");
  query.bind(1, medium_id);
  // COUNT gives one row even when nothing matches, so a medium without placements, or an unknown
  // id, yields 0.
  return query.step() ? query.int64_column(0) : 0;
}

bool record_placement(const KestrumDB& index, const PlacementRecord& placement) {
  sqlite::Connection db(index.db_path);
  sqlite::Transaction transaction(db);
  // One statement decides and writes, so that an item removed meanwhile
  // (its removal deletes its placements in its own transaction) gets none.
  sqlite::Statement insert(db,
                           "INSERT OR REPLACE INTO kestrum_placements (medium_id, "
                           "kestrum_item_id, path, written_at, verified_at, result) "
                           "SELECT ?, ?, ?, ?, ?, ? "
                           "WHERE EXISTS (SELECT 1 FROM kestrum_items WHERE id = ?)");
  insert.bind(1, placement.medium_id);
  insert.bind(2, placement.item_id);
  insert.bind(3, placement.path);
  insert.bind(4, placement.written_at);
  insert.bind(5, placement.verified_at);
  insert.bind(6, placement.result);
  // Each plain ? is a parameter of its own, so the item id is bound twice: once as the value to
  // store, once for the EXISTS test.
  insert.bind(7, placement.item_id);
  insert.step();
  // Has to run on the same connection directly after the insert. A new or replaced placement gives
  // 1, as rows removed by REPLACE are not counted; a missing item gives 0.
  sqlite::Statement changed(db, "SELECT changes()");
  const bool recorded = changed.step() && changed.int64_column(0) > 0;
  transaction.commit();
  return recorded;
}

// Matches the path exactly as it was recorded.
void delete_placement(const KestrumDB& index, std::int64_t medium_id, const std::string& path) {
  sqlite::Connection db(index.db_path);
  sqlite::Statement remove(db, "DELETE FROM kestrum_placements WHERE medium_id = ? AND path = ?");
  remove.bind(1, medium_id);
  remove.bind(2, path);
  remove.step();
}

std::vector<PlacementRecord> placements_on(const KestrumDB& index, std::int64_t medium_id) {
  sqlite::Connection db(index.db_path);
  sqlite::Statement query(db,
                          std::string(kPlacementColumns) + "WHERE p.medium_id = ? ORDER BY p.path");
  query.bind(1, medium_id);
  return read_placements(query);
}

std::vector<PlacementRecord> placements_of(const KestrumDB& index, std::int64_t item_id) {
  sqlite::Connection db(index.db_path);
  if (!has_media_tables(db))
    return {};
  // An item has few copies: sorting them here keeps the lookup on the index.
  sqlite::Statement query(db, std::string(kPlacementColumns) + "WHERE p.kestrum_item_id = ?");
  query.bind(1, item_id);
  std::vector<PlacementRecord> placements = read_placements(query);
  // Orders by name, then path: ("alpha", "b.iso") comes before ("beta", "a.iso"), and paths matter
  // only within one medium.
  std::sort(placements.begin(), placements.end(), [](const auto& a, const auto& b) {
    return std::tie(a.medium_name, a.path) < std::tie(b.medium_name, b.path);
  });
  return placements;
}

// Neither begins nor commits, so remove_item can undo it along with its other deletes. The table
// test keeps an index without these tables from failing the removal.
void delete_placements(sqlite::Connection& db, std::int64_t item_id) {
  if (!has_media_tables(db))
    return;
  sqlite::Statement statement(db, "DELETE FROM kestrum_placements WHERE kestrum_item_id = ?");
  statement.bind(1, item_id);
  statement.step();
}

}  // namespace kestrum
