/*
 * Checks that an item's provenance record is stored with the item and read back unchanged. Records
 * are written by a callback handed to add_item_with_parts, which passes it the connection and the
 * new item's id, and are fetched again with get_provenance. The tests cover a file that lacks the
 * table, a full and a sparse record, and a callback that fails and must take the item and its
 * parts with it.
 */
#include "index/provenance_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "index/kestrum_db.h"
#include "tests/index/raw_db.h"

namespace kestrum {
namespace {

using testing::RawDb;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Every field gets a different value, so two columns swapped on writing or reading would show up
// in expect_same.
ProvenanceRecord matched_record() {
  ProvenanceRecord record;
  record.checksum = "matched";
  record.published_name = "My Distro.iso";
  record.sums_source = "https://mirror.example/pub/SHA256SUMS";
  record.sums_name = "SHA256SUMS";
  record.expected_sha256 = std::string(64, 'b');
  record.signature = "good";
  record.signer_fingerprint = std::string(40, 'C');
  record.signer_user_id = "Release Team <release@example.org>";
  record.kept_sums_path = "/a/meta/My_Distro.iso.sha256.sums";
  record.kept_signature_path = "/a/meta/My_Distro.iso.sha256.sums.sign";
  record.checked_at = "2024-05-01T12:34:56Z";
  return record;
}

// Compares field by field without stopping at the first mismatch. A field added to the record
// needs a line here and a value in matched_record, or the tests won't notice it being lost.
void expect_same(const ProvenanceRecord& got, const ProvenanceRecord& want) {
  EXPECT_EQ(got.checksum, want.checksum);
  EXPECT_EQ(got.published_name, want.published_name);
  EXPECT_EQ(got.sums_source, want.sums_source);
  EXPECT_EQ(got.sums_name, want.sums_name);
  EXPECT_EQ(got.expected_sha256, want.expected_sha256);
  EXPECT_EQ(got.signature, want.signature);
  EXPECT_EQ(got.signer_fingerprint, want.signer_fingerprint);
  EXPECT_EQ(got.signer_user_id, want.signer_user_id);
  EXPECT_EQ(got.kept_sums_path, want.kept_sums_path);
  EXPECT_EQ(got.kept_signature_path, want.kept_signature_path);
  EXPECT_EQ(got.checked_at, want.checked_at);
}

// The order of the members matters: path is initialised from dir, so dir must be declared first.
class ProvenanceTableTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("kestrum.sqlite");
};

TEST_F(ProvenanceTableTest, AnOlderArchiveGainsTheTableAndKeepsItsRows) {
  {
    // An index as written before origins were recorded: two tables, one item.
    KestrumDB db(path);
    RawDb raw(path);
    raw.exec("DROP TABLE kestrum_provenance");
    db.add_item_with_parts(ItemPayload("old.iso", "/a/isos/old.iso", "direct", 3), {});
  }
  // Confirms the table is really gone; otherwise the check after reopening would prove nothing.
  ASSERT_EQ(RawDb(path).count("sqlite_master WHERE name = 'kestrum_provenance'"), 0);

  const KestrumDB reopened(path);
  EXPECT_EQ(RawDb(path).count("sqlite_master WHERE name = 'kestrum_provenance'"), 1);
  ASSERT_TRUE(reopened.get_item(1));
  EXPECT_EQ(reopened.get_item(1)->name, "old.iso");
  EXPECT_FALSE(get_provenance(reopened, 1)) << "an older item has no record";
}

TEST_F(ProvenanceTableTest, RecordsAreWrittenWithTheirItemAndReadBack) {
  const KestrumDB db(path);
  ProvenanceRecord not_found;
  not_found.checksum = "not found";
  not_found.published_name = "b.iso";
  not_found.checked_at = "2024-05-01T00:00:00Z";

  // The inner lambda captures the record by value, as the outer one's reference parameter is gone
  // when the callback runs.
  const auto record = [](const ProvenanceRecord& r) {
    return [r](sqlite::Connection& c, std::int64_t id) { insert_provenance(c, id, r); };
  };
  const std::int64_t a = db.add_item_with_parts(ItemPayload("a.iso", "/a/isos/a.iso", "direct", 1),
                                                {}, record(matched_record()));
  const std::int64_t b =
      db.add_item_with_parts(ItemPayload("b.iso", "/a/shards/b/b.manifest.txt", "split", 2),
                             {{"b.part001", "/a/shards/b/b.part001", 2}}, record(not_found));

  ASSERT_TRUE(get_provenance(db, a));
  expect_same(*get_provenance(db, a), matched_record());
  ASSERT_TRUE(get_provenance(db, b));
  expect_same(*get_provenance(db, b), not_found);
  // Reads the columns raw to show that fields left unset are stored as NULL, which the comparison
  // above doesn't establish.
  EXPECT_EQ(RawDb(path).rows("SELECT signer_fingerprint, kept_sums_path FROM kestrum_provenance "
                             "WHERE kestrum_item_id = " +
                             std::to_string(b)),
            (Rows{{"NULL", "NULL"}}));
  EXPECT_FALSE(get_provenance(db, 99));
}

TEST_F(ProvenanceTableTest, AFailedRecordLeavesNeitherItemNorParts) {
  const KestrumDB db(path);
  db.add_item_with_parts(
      ItemPayload("a.iso", "/a/isos/a.iso", "direct", 1), {},
      [](sqlite::Connection& c, std::int64_t id) { insert_provenance(c, id, matched_record()); });
  // A second record for the same item id breaks the table's key.
  RawDb(path).exec("DELETE FROM kestrum_items");
  // Clearing the sequence makes SQLite number items from the start again. The first item had id 1
  // and its provenance row is still there, so the next item also gets id 1 and its record collides
  // with that row.
  RawDb(path).exec("DELETE FROM sqlite_sequence");
  try {
    db.add_item_with_parts(
        ItemPayload("b.iso", "/a/shards/b/b.manifest.txt", "split", 2),
        {{"b.part001", "/a/shards/b/b.part001", 2}},
        [](sqlite::Connection& c, std::int64_t id) { insert_provenance(c, id, matched_record()); });
    ADD_FAILURE() << "a duplicate record was accepted";
  } catch (const KestrumError& error) {
    EXPECT_NE(std::string(error.what()).find("UNIQUE constraint failed"), std::string::npos)
        << error.what();
  }
  // The first item was deleted above and had no parts, so a row in either table could only come
  // from the failed add.
  EXPECT_EQ(RawDb(path).count("kestrum_items"), 0);
  EXPECT_EQ(RawDb(path).count("kestrum_parts"), 0);
}

}  // namespace
}  // namespace kestrum
