/*
 * Runs the boot records against a real database file in a temporary folder. A start is stored as a
 * running row, the id it returns goes back into the record, and the end is later written to that
 * row by id. Lookups give one item's latest start, or nothing. RawDb opens the same file
 * separately, to drop the table or count rows without going through the code under test.
 */
#include "index/boot_table.h"

#include <gtest/gtest.h>

#include <string>

#include "index/kestrum_db.h"
#include "tests/index/raw_db.h"

namespace kestrum {
namespace {

using testing::RawDb;
using testing::TempDir;

// Leaves id, stopped_at and message at their defaults, as for a machine that has just started. The
// times share one fixed-width UTC format, so their text order is also their time order.
BootRecord start(std::int64_t item_id, const std::string& started, const std::string& firmware) {
  BootRecord record;
  record.item_id = item_id;
  record.firmware = firmware;
  record.accelerator = "tcg";
  record.started_at = started;
  record.result = "running";
  return record;
}

TEST(BootTableTest, AnOlderArchiveGainsTheTableAndItsItemsWereNeverStarted) {
  TempDir dir;
  const std::string path = dir.file("kestrum.sqlite");
  {
    KestrumDB db(path);
    // Imitates an archive made before the table existed. The enclosing block then closes this
    // database, so that the later open has to create the table again.
    RawDb(path).exec("DROP TABLE kestrum_boots");
    db.add_item_with_parts(ItemPayload("old.iso", "/a/isos/old.iso", "direct", 3), {});
  }
  // Shows the table is still gone after the item was added, so the count of 1 below can only come
  // from reopening.
  ASSERT_EQ(RawDb(path).count("sqlite_master WHERE name = 'kestrum_boots'"), 0);
  const KestrumDB reopened(path);
  EXPECT_EQ(RawDb(path).count("sqlite_master WHERE name = 'kestrum_boots'"), 1);
  EXPECT_FALSE(last_boot(reopened, 1).has_value());
  ASSERT_TRUE(reopened.get_item(1));
}

TEST(BootTableTest, AStartIsRecordedThenEndedAndTheLatestStartCounts) {
  TempDir dir;
  const KestrumDB db(dir.file("kestrum.sqlite"));
  const std::int64_t id = db.add_item(ItemPayload("a.iso", "/a/isos/a.iso", "direct", 3));
  const std::int64_t other = db.add_item(ItemPayload("b.iso", "/a/isos/b.iso", "direct", 3));

  BootRecord first = start(id, "2024-05-02T00:00:00Z", "uefi");
  // The id must be kept, since record_boot_end needs it to find the row.
  first.id = record_boot_start(db, first);
  auto last = last_boot(db, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->result, "running");
  EXPECT_EQ(last->stopped_at, "");

  first.stopped_at = "2024-05-02T00:01:00Z";
  first.result = "failed";
  first.message = "Boom";
  record_boot_end(db, first);
  // An earlier start recorded later does not hide the latest one.
  record_boot_start(db, start(id, "2024-05-01T00:00:00Z", "bios"));
  // Later than both starts of the first item, so a lookup that ignored the item would return this
  // one.
  record_boot_start(db, start(other, "2024-06-01T00:00:00Z", "bios"));
  // The start of 2 May wins over that of 1 May, although the latter was inserted after it: the
  // start time decides, not the row id.
  last = last_boot(db, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, first.id);
  EXPECT_EQ(last->firmware, "uefi");
  EXPECT_EQ(last->accelerator, "tcg");
  EXPECT_EQ(last->stopped_at, "2024-05-02T00:01:00Z");
  EXPECT_EQ(last->result, "failed");
  EXPECT_EQ(last->message, "Boom");
  EXPECT_EQ(last_boot(db, other)->firmware, "bios");
}

TEST(BootTableTest, RemovingAnItemTakesItsStartsAndAnEndForAGoneRowChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("kestrum.sqlite");
  const KestrumDB db(path);
  const std::int64_t id = db.add_item(ItemPayload("a.iso", "/a/isos/a.iso", "direct", 3));
  const std::int64_t kept = db.add_item(ItemPayload("b.iso", "/a/isos/b.iso", "direct", 3));
  BootRecord boot = start(id, "2024-05-02T00:00:00Z", "bios");
  boot.id = record_boot_start(db, boot);
  record_boot_start(db, start(kept, "2024-05-02T00:00:00Z", "bios"));
  ASSERT_TRUE(db.remove_item(id));
  EXPECT_FALSE(last_boot(db, id).has_value());
  boot.stopped_at = "2024-05-02T00:01:00Z";
  boot.result = "powered off";
  // The row went with its item, so this must neither throw nor insert one; the count of 1 is the
  // kept item's row.
  record_boot_end(db, boot);
  EXPECT_EQ(RawDb(path).count("kestrum_boots"), 1);
  EXPECT_EQ(last_boot(db, kept)->result, "running");
}

}  // namespace
}  // namespace kestrum
