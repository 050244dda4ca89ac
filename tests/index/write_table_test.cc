/*
 * Checks the record of attempts to write an item to a device. One test drops the table, reopens
 * the index and expects it back with no attempts for the existing item. The other records attempts
 * out of order and for two items, then checks which one is reported as last.
 */
#include "index/write_table.h"

#include <gtest/gtest.h>

#include <string>

#include "index/kestrum_db.h"
#include "tests/index/raw_db.h"

namespace kestrum {
namespace {

using testing::RawDb;
using testing::TempDir;

// Only the item, start and result vary. The finish is the start with "+5" appended, a text marker
// and not a computed time, and the message is filled for "error" alone.
WriteRecord attempt(std::int64_t item_id, const std::string& started, const std::string& result) {
  return WriteRecord{item_id,        "/dev/teststick", "Acme Stick",
                     "A1",           8'000'000'000,    started,
                     started + "+5", result,           result == "error" ? "Boom" : ""};
}

TEST(WriteTableTest, AnOlderArchiveGainsTheTableAndItsItemsWereNeverWritten) {
  TempDir dir;
  const std::string path = dir.file("kestrum.sqlite");
  {
    KestrumDB db(path);
    RawDb(path).exec("DROP TABLE kestrum_writes");
    db.add_item_with_parts(ItemPayload("old.iso", "/a/isos/old.iso", "direct", 3), {});
  }
  ASSERT_EQ(RawDb(path).count("sqlite_master WHERE name = 'kestrum_writes'"), 0);
  const KestrumDB reopened(path);
  EXPECT_EQ(RawDb(path).count("sqlite_master WHERE name = 'kestrum_writes'"), 1);
  EXPECT_FALSE(last_write(reopened, 1).has_value());
  // The item is still there, so the missing attempt above is not due to a missing item.
  ASSERT_TRUE(reopened.get_item(1));
}

TEST(WriteTableTest, TheLastAttemptIsTheLatestStartedThenTheLastRecorded) {
  TempDir dir;
  const KestrumDB db(dir.file("kestrum.sqlite"));
  const std::int64_t id = db.add_item(ItemPayload("a.iso", "/a/isos/a.iso", "direct", 3));
  const std::int64_t other = db.add_item(ItemPayload("b.iso", "/a/isos/b.iso", "direct", 3));
  record_write(db, attempt(id, "2024-05-02T00:00:00Z", "PASS"));
  // Recorded after the PASS but started a day earlier, so the PASS must still be reported.
  record_write(db, attempt(id, "2024-05-01T00:00:00Z", "FAIL"));
  // The latest start of all, but on another item, so it must not show up for the first.
  record_write(db, attempt(other, "2024-06-01T00:00:00Z", "cancelled"));
  auto last = last_write(db, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->result, "PASS");
  EXPECT_EQ(last->finished_at, "2024-05-02T00:00:00Z+5");
  EXPECT_EQ(last->model, "Acme Stick");
  EXPECT_EQ(last->serial, "A1");
  EXPECT_EQ(last->size, 8'000'000'000);

  // Same start as the PASS; the tie goes to the one recorded later.
  record_write(db, attempt(id, "2024-05-02T00:00:00Z", "error"));
  last = last_write(db, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->result, "error");
  EXPECT_EQ(last->message, "Boom");
  EXPECT_EQ(last_write(db, other)->result, "cancelled");
}

}  // namespace
}  // namespace kestrum
