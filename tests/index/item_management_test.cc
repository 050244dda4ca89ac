/*
 * Checks what KestrumDB does with items already in an index: removal, search by digest,
 * verification records and adding at a given time, together with index_damage, which judges an
 * index file from outside. Tests build most of their items through the fixture's add, act through
 * one KestrumDB, and use a separate RawDb connection to read rows, plant a trigger or hold a lock.
 * Where a test replaces the bytes of the file, the KestrumDB is closed first by ending its block.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/errors.h"
#include "index/index_check.h"
#include "index/kestrum_db.h"
#include "tests/index/raw_db.h"

namespace kestrum {
namespace {

using testing::RawDb;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

class ItemManagementTest : public ::testing::Test {
 protected:
  // Makes a split item when parts are asked for and a direct one otherwise. With "a.iso" and 3
  // parts, the parts are a.iso0, a.iso1 and a.iso2 at 5 bytes each, while the payload says 10
  // bytes: the index takes them without comparing the sums.
  std::int64_t add(const KestrumDB& db, const std::string& name, const std::string& digest,
                   std::size_t parts = 0) {
    ItemPayload payload(name, "/a/" + name, parts ? "split" : "direct", 10);
    payload.sha256 = digest;
    std::vector<PartRecord> records;
    for (std::size_t i = 0; i < parts; ++i)
      records.push_back({name + std::to_string(i), "/a/p" + std::to_string(i), 5});
    return db.add_item_with_parts(payload, records);
  }

  TempDir dir;
  std::string path = dir.file("kestrum.sqlite");
};

TEST_F(ItemManagementTest, AnOlderIndexGainsTheVerificationTableWhenOpened) {
  {
    // The raw connection has its own block, so it is closed before KestrumDB opens the file. The
    // table has all the item columns, but no verification table exists yet.
    RawDb raw(path);
    raw.exec(
        "CREATE TABLE kestrum_items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
        "source_url TEXT, original_path TEXT, stored_path TEXT NOT NULL, storage_mode TEXT NOT "
        "NULL, category TEXT, sha256 TEXT, file_size INTEGER NOT NULL, split_size_mb INTEGER, "
        "part_count INTEGER DEFAULT 0, status TEXT NOT NULL DEFAULT 'stored', created_at TEXT NOT "
        "NULL, updated_at TEXT NOT NULL)");
    raw.exec(
        "INSERT INTO kestrum_items (name, stored_path, storage_mode, file_size, created_at, "
        "updated_at) VALUES ('old.iso', '/a/old.iso', 'direct', 1, 't', 't')");
  }
  KestrumDB db(path);
  EXPECT_FALSE(db.last_verification(1));
  db.record_verification(1, VerificationResult::pass, std::string(64, 'a'));
  ASSERT_TRUE(db.last_verification(1));
  EXPECT_EQ(db.get_item(1)->name, "old.iso");
}

TEST_F(ItemManagementTest, TheLatestVerificationOfEachItemIsReturned) {
  KestrumDB db(path);
  const std::int64_t a = add(db, "a.iso", "aa");
  const std::int64_t b = add(db, "b.iso", "bb");
  db.record_verification(a, VerificationResult::pass, "d1");
  db.record_verification(a, VerificationResult::fail, "d2");  // same second: the later one wins
  db.record_verification(b, VerificationResult::pass, "d3");

  const auto last = db.last_verification(a);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->passed);
  EXPECT_EQ(last->digest, "d2");
  // A time such as 2001-02-03T04:05:06Z has 20 characters.
  EXPECT_EQ(last->verified_at.size(), 20u);
  EXPECT_TRUE(db.last_verification(b)->passed);
  RawDb raw(path);
  EXPECT_EQ(
      raw.rows("SELECT kestrum_item_id, result, digest FROM kestrum_verifications ORDER BY id"),
      (Rows{{std::to_string(a), "PASS", "d1"},
            {std::to_string(a), "FAIL", "d2"},
            {std::to_string(b), "PASS", "d3"}}));
}

TEST_F(ItemManagementTest, RemovingAnItemDeletesItsRowsAndNoOthers) {
  KestrumDB db(path);
  const std::int64_t a = add(db, "a.iso", "aa", 3);
  const std::int64_t b = add(db, "b.iso", "bb", 2);
  db.record_verification(a, VerificationResult::pass, "aa");
  db.record_verification(b, VerificationResult::pass, "bb");

  EXPECT_TRUE(db.remove_item(a));
  EXPECT_FALSE(db.remove_item(a));
  EXPECT_FALSE(db.remove_item(999));

  EXPECT_FALSE(db.get_item(a));
  EXPECT_TRUE(db.get_parts(a).empty());
  EXPECT_FALSE(db.last_verification(a));
  EXPECT_EQ(db.get_parts(b).size(), 2u);
  EXPECT_TRUE(db.last_verification(b));
  // With a as 1 and b as 2, the new item gets 3.
  EXPECT_GT(add(db, "c.iso", "cc"), b) << "ids are never reused";
}

TEST_F(ItemManagementTest, RemovalIsOneTransaction) {
  KestrumDB db(path);
  const std::int64_t a = add(db, "a.iso", "aa", 2);
  {
    // A trigger makes the last delete fail after the parts were deleted.
    RawDb raw(path);
    // ABORT undoes only the statement that hit the trigger. The part rows deleted before it come
    // back only if both deletes run in one transaction that is rolled back.
    raw.exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON kestrum_items BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
  }
  try {
    db.remove_item(a);
    ADD_FAILURE() << "expected a failure";
  } catch (const KestrumError& error) {
    EXPECT_STREQ(error.what(), "refused");
  }
  EXPECT_TRUE(db.get_item(a));
  EXPECT_EQ(db.get_parts(a).size(), 2u);
}

TEST_F(ItemManagementTest, FindByDigestGivesTheEarliestOtherItem) {
  KestrumDB db(path);
  const std::int64_t a = add(db, "a.iso", "same");
  const std::int64_t b = add(db, "b.iso", "same");
  add(db, "c.iso", "other");

  EXPECT_EQ(db.find_by_digest("same")->id, a);
  // The second argument is an id to leave out, so an item can look for others with its own digest
  // without finding itself.
  EXPECT_EQ(db.find_by_digest("same", a)->id, b);
  EXPECT_EQ(db.find_by_digest("same", b)->name, "a.iso");
  EXPECT_FALSE(db.find_by_digest("none"));
}

TEST_F(ItemManagementTest, AddingAtAGivenTimeKeepsThatTime) {
  KestrumDB db(path);
  ItemPayload payload("r.iso", "/a/r", "split", 10);
  const std::int64_t id =
      db.add_item_with_parts_at(payload, {{"r.part001", "/a/r1", 10}}, "2001-02-03T04:05:06Z");
  EXPECT_EQ(db.get_item(id)->created_at, "2001-02-03T04:05:06Z");
  EXPECT_EQ(db.get_item(id)->updated_at, "2001-02-03T04:05:06Z");
  RawDb raw(path);
  // The parts carry the given time too, not the time of the call.
  EXPECT_EQ(raw.rows("SELECT created_at FROM kestrum_parts"), (Rows{{"2001-02-03T04:05:06Z"}}));
}

TEST_F(ItemManagementTest, IndexDamageIsFoundWithoutChangingTheFile) {
  EXPECT_FALSE(index_damage(path)) << "a missing index is not damaged";
  {
    KestrumDB db(path);
    // Enough rows that cutting the file in half takes away pages the database still refers to.
    for (int i = 0; i < 200; ++i)
      add(db, "item" + std::to_string(i) + ".iso", std::string(64, 'a'), 3);
  }
  EXPECT_FALSE(index_damage(path));

  const std::string whole = testing::read_bytes(path);
  const struct {
    std::string label;
    std::string bytes;
  } cases[] = {
      {"garbage", std::string(4096, 'x')},
      {"truncated", whole.substr(0, whole.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_bytes(path, c.bytes);
    EXPECT_TRUE(index_damage(path));
    EXPECT_EQ(testing::read_bytes(path), c.bytes);
  }
}

TEST_F(ItemManagementTest, AnIndexLockedByAnotherConnectionIsNotCalledDamaged) {
  KestrumDB db(path);
  add(db, "a.iso", "aa");
  RawDb holder(path);
  holder.exec("BEGIN EXCLUSIVE");

  try {
    // A lock says nothing about the content, so the check throws an error of kind busy instead of
    // returning a finding.
    index_damage(path);
    ADD_FAILURE() << "expected a failure";
  } catch (const KestrumError& error) {
    EXPECT_STREQ(error.what(), "database is locked");
    EXPECT_EQ(error.kind(), ErrorKind::busy);
  }
  holder.exec("ROLLBACK");
  EXPECT_FALSE(index_damage(path));
}

}  // namespace
}  // namespace kestrum
