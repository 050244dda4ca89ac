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

// A publisher's folder that the archive follows: one row of kestrum_watches.
struct WatchRecord {
  std::int64_t id = 0;
  std::string url;                   // a release folder ("…/") or an image URL in one
  std::optional<std::int64_t> keep;  // how many of its items are kept; nullopt: all
  std::string added_at;              // UTC timestamp text
  std::string checked_at;            // empty until the first check completes
};

// An item that a watch brought in or found held: one row of
// kestrum_watch_items.
struct WatchItemRecord {
  std::int64_t watch_id = 0;
  std::int64_t item_id = 0;
  std::string name;  // the image's file name as published
  std::string url;   // where it was published
};

// The last answer to one request of a watch: one row of kestrum_watch_pages.
// The validators go back with the next request, and `body` stands in for a
// 304 answer's.
struct WatchPage {
  std::string url;
  std::string etag;           // empty when the server sent none
  std::string last_modified;  // empty when the server sent none
  std::string body;           // the content, or for a listing what was read from it
};

// Creates the three tables when missing, as create_media_tables does for its
// own. Throws KestrumError.
void create_watch_tables(sqlite::Connection& db);

// Every function below opens its own connection and throws KestrumError with
// SQLite's message. Any thread.

// Inserts the watch (id ignored) with its first pages and returns its id.
std::int64_t add_watch(const KestrumDB& index, const WatchRecord& watch,
                       const std::vector<WatchPage>& pages);
// Every watch, by id.
std::vector<WatchRecord> list_watches(const KestrumDB& index);
// The watch, or nullopt.
std::optional<WatchRecord> find_watch(const KestrumDB& index, std::int64_t watch_id);
// Forgets the watch, its item links and pages (its items stay); false when
// there was no such watch.
bool remove_watch(const KestrumDB& index, std::int64_t watch_id);

// The watch's items that the archive still holds, by item id.
std::vector<WatchItemRecord> watch_items(const KestrumDB& index, std::int64_t watch_id);
// Links an item to the watch; a link that exists already is kept.
void add_watch_item(const KestrumDB& index, const WatchItemRecord& item);
// The watches that follow the item, by id; empty when the tables are missing.
std::vector<WatchRecord> watches_of(const KestrumDB& index, std::int64_t item_id);

// The watch's stored pages, by URL.
std::vector<WatchPage> watch_pages(const KestrumDB& index, std::int64_t watch_id);
// Replaces the watch's pages by `pages` and sets its checked time to `at`, in
// one transaction.
void finish_watch_check(const KestrumDB& index, std::int64_t watch_id,
                        const std::vector<WatchPage>& pages, const std::string& at);

// Deletes the item's watch links inside the caller's transaction.
void delete_watch_links(sqlite::Connection& db, std::int64_t item_id);

}  // namespace kestrum
