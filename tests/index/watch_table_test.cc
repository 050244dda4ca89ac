/*
 * Checks the tables that link watches to items and pages, using a real index file for each test.
 * The first test drops those tables to imitate an archive made before they existed, then reopens
 * it and expects them back and empty. The second follows two watches that share an item through
 * adding, a finished check and removals, and confirms that a change to one leaves the other
 * intact.
 */
#include "index/watch_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/kestrum_db.h"
#include "tests/index/raw_db.h"

namespace kestrum {
namespace {

using testing::RawDb;
using testing::TempDir;

TEST(WatchTableTest, AnOlderArchiveGainsTheTablesAndItsItemsAreWatchedByNone) {
  TempDir dir;
  const std::string path = dir.file("kestrum.sqlite");
  {
    KestrumDB db(path);
    for (const char* table : {"kestrum_watch_pages", "kestrum_watch_items", "kestrum_watches"})
      RawDb(path).exec(std::string("DROP TABLE ") + table);
    // Added while the watch tables are gone. As the first item of a new index it gets id 1, which
    // the lookup after reopening relies on.
    db.add_item_with_parts(ItemPayload("old.iso", "/a/isos/old.iso", "direct", 3), {});
  }
  // Confirms the drop worked; otherwise finding three tables later would prove nothing about
  // reopening.
  ASSERT_EQ(RawDb(path).count("sqlite_master WHERE name LIKE 'kestrum_watch%'"), 0);
  const KestrumDB reopened(path);
  EXPECT_EQ(RawDb(path).count("sqlite_master WHERE type = 'table' AND name LIKE 'kestrum_watch%'"),
            3);
  EXPECT_TRUE(watches_of(reopened, 1).empty());
  EXPECT_TRUE(list_watches(reopened).empty());
}

TEST(WatchTableTest, ItemsPagesAndRemovalsKeepToTheirWatch) {
  TempDir dir;
  const KestrumDB db(dir.file("kestrum.sqlite"));
  const std::int64_t a = db.add_item(ItemPayload("a.iso", "/a/isos/a.iso", "direct", 3));
  const std::int64_t b = db.add_item(ItemPayload("b.iso", "/a/isos/b.iso", "direct", 3));
  // The record's id is passed as 0; the id to use from here on is the returned one.
  const std::int64_t first = add_watch(db, WatchRecord{0, "http://m/x/", 2, "t0", "t0"},
                                       {{"http://m/x/S", "e1", "", "1"}});
  const std::int64_t second =
      add_watch(db, WatchRecord{0, "http://m/y/", std::nullopt, "t0", ""}, {});
  add_watch_item(db, WatchItemRecord{first, a, "a.iso", "http://m/x/a.iso"});
  add_watch_item(db, WatchItemRecord{first, a, "a.iso", "http://m/x/a.iso"});  // kept once
  add_watch_item(db, WatchItemRecord{first, b, "b.iso", "http://m/x/b.iso"});
  add_watch_item(db, WatchItemRecord{second, b, "b.iso", "http://m/y/b.iso"});

  const std::vector<WatchRecord> watches = list_watches(db);
  ASSERT_EQ(watches.size(), 2U);
  EXPECT_EQ(watches[0].keep, 2);
  EXPECT_EQ(watches[1].keep, std::nullopt);
  // Three adds went to this watch, one of them a repeat, which leaves a and b.
  EXPECT_EQ(watch_items(db, first).size(), 2U);
  EXPECT_EQ(watches_of(db, b).size(), 2U);

  // The new page list replaces the old one: the page ending in S goes and only T remains.
  finish_watch_check(db, first, {{"http://m/x/T", "", "Mon", "2"}}, "t9");
  const std::vector<WatchPage> pages = watch_pages(db, first);
  ASSERT_EQ(pages.size(), 1U);
  EXPECT_EQ(pages[0].url, "http://m/x/T");
  EXPECT_EQ(pages[0].last_modified, "Mon");
  EXPECT_EQ(find_watch(db, first)->checked_at, "t9");

  // Removing an item drops its links; removing a watch leaves its items.
  ASSERT_TRUE(db.remove_item(a));
  EXPECT_EQ(watch_items(db, first).size(), 1U);
  EXPECT_TRUE(remove_watch(db, first));
  EXPECT_FALSE(remove_watch(db, first));
  EXPECT_TRUE(watch_pages(db, first).empty());
  // Item b was in both watches, so its count drops from 2 to 1.
  EXPECT_EQ(watches_of(db, b).size(), 1U);
  EXPECT_TRUE(db.get_item(b).has_value());
  // Counts the rows in the table itself, so leftovers that the query functions might not return
  // would still show.
  EXPECT_EQ(
      RawDb(db.db_path).count("kestrum_watch_items WHERE watch_id = " + std::to_string(first)), 0);
}

}  // namespace
}  // namespace kestrum
