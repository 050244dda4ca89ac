/*
 * Keeps watches, the items linked to each watch, and the pages stored for it, in three tables tied
 * together by the watch id. Most functions open their own connection for one call;
 * create_watch_tables and delete_watch_links work on the caller's. The tables may be missing on an
 * index that can only be read, so the readers probe for them first and return an empty result.
 * Changes that touch several tables run in one transaction, so a failure part way leaves the
 * earlier state in place.
 */
#include "index/watch_table.h"

#include <sqlite3.h>

#include "index/kestrum_db.h"
#include "index/sqlite.h"

namespace kestrum {
namespace {

// AUTOINCREMENT keeps the id of a deleted watch from being given to a later one. The url is not
// unique, so two watches may share it, and a NULL keep is read back as an optional without a
// value.
constexpr const char* kCreateWatches =
    "CREATE TABLE IF NOT EXISTS kestrum_watches ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "url TEXT NOT NULL, "
    "keep INTEGER, "
    "added_at TEXT NOT NULL, "
    "checked_at TEXT NOT NULL DEFAULT '')";

// The unique pair is what add_watch_item's INSERT OR IGNORE relies on to keep one link per watch
// and item.
constexpr const char* kCreateWatchItems =
    "CREATE TABLE IF NOT EXISTS kestrum_watch_items ("
    "watch_id INTEGER NOT NULL, "
    "kestrum_item_id INTEGER NOT NULL, "
    "name TEXT NOT NULL, "
    "url TEXT NOT NULL, "
    "UNIQUE (watch_id, kestrum_item_id), "
    "FOREIGN KEY (watch_id) REFERENCES kestrum_watches(id) ON DELETE CASCADE, "
    "FOREIGN KEY (kestrum_item_id) REFERENCES kestrum_items(id) ON DELETE CASCADE)";

// The unique pair makes insert_pages replace a stored page that has the same watch and url instead
// of adding a second.
constexpr const char* kCreateWatchPages =
    "CREATE TABLE IF NOT EXISTS kestrum_watch_pages ("
    "watch_id INTEGER NOT NULL, "
    "url TEXT NOT NULL, "
    "etag TEXT NOT NULL, "
    "last_modified TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "UNIQUE (watch_id, url), "
    "FOREIGN KEY (watch_id) REFERENCES kestrum_watches(id) ON DELETE CASCADE)";

// Serves the lookups by item in watches_of and delete_watch_links. The index behind the unique
// pair starts with watch_id, so it does not serve them directly.
constexpr const char* kCreateWatchItemsIndex =
    "CREATE INDEX IF NOT EXISTS kestrum_watch_items_item ON kestrum_watch_items (kestrum_item_id)";

constexpr const char* kHasWatchItems =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kestrum_watch_items'";

// Ends in a space so that a WHERE or ORDER BY clause can be appended. The column order is the one
// read_watches reads by position.
constexpr const char* kWatchColumns =
    "SELECT id, url, keep, added_at, checked_at FROM kestrum_watches ";

// Looks for kestrum_watch_items alone and takes it as the sign that the watch tables exist.
bool has_watch_tables(sqlite::Connection& db) {
  sqlite::Statement query(db, kHasWatchItems);
  return query.step();
}

std::vector<WatchRecord> read_watches(sqlite::Statement& query) {
  std::vector<WatchRecord> watches;
  while (query.step())
    watches.push_back(WatchRecord{query.int64_column(0), query.text_column(1),
                                  query.optional_int64_column(2), query.text_column(3),
                                  query.text_column(4)});
  return watches;
}

// Opens no transaction itself; add_watch and finish_watch_check call it inside theirs. When two
// pages in the list share a url, the later one is kept.
void insert_pages(sqlite::Connection& db, std::int64_t watch_id,
                  const std::vector<WatchPage>& pages) {
  sqlite::Statement insert(db,
                           "INSERT OR REPLACE INTO kestrum_watch_pages (watch_id, url, etag, "
                           "last_modified, body) VALUES (?, ?, ?, ?, ?)");
  for (const WatchPage& page : pages) {
    insert.bind(1, watch_id);
    insert.bind(2, page.url);
    insert.bind(3, page.etag);
    insert.bind(4, page.last_modified);
    insert.bind(5, page.body);
    insert.step();
    // SQLite refuses new bindings on a statement that has been stepped and not reset. The reset
    // also clears the old bindings, which is why watch_id is bound again on each pass.
    insert.reset();
  }
}

// For statements with a single ? that return no rows, since it steps just once. Matching no row is
// no error.
void run_for(sqlite::Connection& db, const char* sql, std::int64_t id) {
  sqlite::Statement statement(db, sql);
  statement.bind(1, id);
  statement.step();
}

}  // namespace

void create_watch_tables(sqlite::Connection& db) {
  db.exec_unless_read_only(kCreateWatches);
  db.exec_unless_read_only(kCreateWatchItems);
  db.exec_unless_read_only(kCreateWatchPages);
  // On an index that can only be read, the statements above may have left the table missing, and
  // then there is nothing to index.
  if (has_watch_tables(db))
    db.create_index(kCreateWatchItemsIndex);
}

std::int64_t add_watch(const KestrumDB& index, const WatchRecord& watch,
                       const std::vector<WatchPage>& pages) {
  sqlite::Connection db(index.db_path);
  // Declared after the connection, so on an exception it is destroyed first and can still roll
  // back. A failing page insert therefore takes the watch row with it.
  sqlite::Transaction transaction(db);
  sqlite::Statement insert(
      db, "INSERT INTO kestrum_watches (url, keep, added_at, checked_at) VALUES (?, ?, ?, ?)");
  insert.bind(1, watch.url);
  insert.bind(2, watch.keep);
  insert.bind(3, watch.added_at);
  insert.bind(4, watch.checked_at);
  insert.step();
  // Must be read before insert_pages, because each page insert changes the connection's last row
  // id.
  const std::int64_t id = db.last_insert_rowid();
  insert_pages(db, id, pages);
  transaction.commit();
  return id;
}

std::vector<WatchRecord> list_watches(const KestrumDB& index) {
  sqlite::Connection db(index.db_path);
  if (!has_watch_tables(db))
    return {};
  sqlite::Statement query(db, std::string(kWatchColumns) + "ORDER BY id");
  return read_watches(query);
}

std::optional<WatchRecord> find_watch(const KestrumDB& index, std::int64_t watch_id) {
  sqlite::Connection db(index.db_path);
  if (!has_watch_tables(db))
    return std::nullopt;
  sqlite::Statement query(db, std::string(kWatchColumns) + "WHERE id = ?");
  query.bind(1, watch_id);
  // The id is the primary key, so this holds one watch at most.
  std::vector<WatchRecord> found = read_watches(query);
  if (found.empty())
    return std::nullopt;
  return found.front();
}

bool remove_watch(const KestrumDB& index, std::int64_t watch_id) {
  sqlite::Connection db(index.db_path);
  if (!has_watch_tables(db))
    return false;
  sqlite::Transaction transaction(db);
  // Links and pages are deleted by hand because SQLite carries out ON DELETE CASCADE only when
  // foreign keys are enforced on the connection.
  run_for(db, "DELETE FROM kestrum_watch_items WHERE watch_id = ?", watch_id);
  run_for(db, "DELETE FROM kestrum_watch_pages WHERE watch_id = ?", watch_id);
  sqlite::Statement remove(db, "DELETE FROM kestrum_watches WHERE id = ?");
  remove.bind(1, watch_id);
  remove.step();
  // sqlite3_changes counts the rows of the latest finished INSERT, UPDATE or DELETE, so it has to
  // follow the delete from kestrum_watches. An unknown id gives 0 and the function returns false.
  const bool removed = sqlite3_changes(db.handle()) > 0;
  transaction.commit();
  return removed;
}

std::vector<WatchItemRecord> watch_items(const KestrumDB& index, std::int64_t watch_id) {
  sqlite::Connection db(index.db_path);
  if (!has_watch_tables(db))
    return {};
  // The join drops links whose item is no longer in kestrum_items, so each link returned names an
  // existing item.
  sqlite::Statement query(db,
                          "SELECT w.watch_id, w.kestrum_item_id, w.name, w.url "
                          "FROM kestrum_watch_items w JOIN kestrum_items i ON i.id = "
                          "w.kestrum_item_id WHERE w.watch_id = ? ORDER BY w.kestrum_item_id");
  query.bind(1, watch_id);
  std::vector<WatchItemRecord> items;
  while (query.step())
    items.push_back(WatchItemRecord{query.int64_column(0), query.int64_column(1),
                                    query.text_column(2), query.text_column(3)});
  return items;
}

void add_watch_item(const KestrumDB& index, const WatchItemRecord& item) {
  sqlite::Connection db(index.db_path);
  // Linking the same item to the same watch again changes nothing: the first link keeps its name
  // and url even when the new ones differ. The tables must already exist, or preparing the
  // statement throws.
  sqlite::Statement insert(db,
                           "INSERT OR IGNORE INTO kestrum_watch_items (watch_id, kestrum_item_id, "
                           "name, url) VALUES (?, ?, ?, ?)");
  insert.bind(1, item.watch_id);
  insert.bind(2, item.item_id);
  insert.bind(3, item.name);
  insert.bind(4, item.url);
  insert.step();
}

std::vector<WatchRecord> watches_of(const KestrumDB& index, std::int64_t item_id) {
  sqlite::Connection db(index.db_path);
  if (!has_watch_tables(db))
    return {};
  // IN with a subquery selects each watch row at most once.
  sqlite::Statement query(db, std::string(kWatchColumns) +
                                  "WHERE id IN (SELECT watch_id FROM kestrum_watch_items WHERE "
                                  "kestrum_item_id = ?) ORDER BY id");
  query.bind(1, item_id);
  return read_watches(query);
}

std::vector<WatchPage> watch_pages(const KestrumDB& index, std::int64_t watch_id) {
  sqlite::Connection db(index.db_path);
  if (!has_watch_tables(db))
    return {};
  // Pages come back sorted by url, not in the order they were passed in.
  sqlite::Statement query(db,
                          "SELECT url, etag, last_modified, body FROM kestrum_watch_pages "
                          "WHERE watch_id = ? ORDER BY url");
  query.bind(1, watch_id);
  std::vector<WatchPage> pages;
  while (query.step())
    pages.push_back(WatchPage{query.text_column(0), query.text_column(1), query.text_column(2),
                              query.text_column(3)});
  return pages;
}

void finish_watch_check(const KestrumDB& index, std::int64_t watch_id,
                        const std::vector<WatchPage>& pages, const std::string& at) {
  sqlite::Connection db(index.db_path);
  sqlite::Transaction transaction(db);
  // Clears the old set first, since replacing alone would leave pages that are not in the new one:
  // with a and b stored and b and c passed in, b and c remain. An empty list leaves the watch
  // without pages.
  run_for(db, "DELETE FROM kestrum_watch_pages WHERE watch_id = ?", watch_id);
  insert_pages(db, watch_id, pages);
  // Updated in the same transaction as the pages, so a new check time is not recorded without the
  // pages that belong to it.
  sqlite::Statement update(db, "UPDATE kestrum_watches SET checked_at = ? WHERE id = ?");
  update.bind(1, at);
  update.bind(2, watch_id);
  update.step();
  transaction.commit();
}

void delete_watch_links(sqlite::Connection& db, std::int64_t item_id) {
  if (!has_watch_tables(db))
    return;
  // Removes the item's links to every watch; the watches and their pages stay. It runs on the
  // caller's connection, so it is undone if the caller's open transaction rolls back.
  run_for(db, "DELETE FROM kestrum_watch_items WHERE kestrum_item_id = ?", item_id);
}

}  // namespace kestrum
