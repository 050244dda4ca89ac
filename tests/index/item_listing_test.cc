// Walking every item with its records a page at a time gives what reading
// the items one by one gives, in list order, whatever the page size.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "index/identity_table.h"
#include "index/item_listing.h"
#include "index/kestrum_db.h"
#include "index/provenance_table.h"
#include "tests/index/raw_db.h"

namespace kestrum {
namespace {

using testing::RawDb;
using testing::TempDir;

// What one item's records come to, as text, for comparing walks.
std::string describe(const ItemRow& item, const std::vector<PartRow>& parts,
                     const std::optional<VerificationRow>& last,
                     const std::optional<ProvenanceRecord>& origin,
                     const std::optional<IdentityRecord>& identity) {
  std::string text = std::to_string(item.id) + " " + item.name + " " + item.updated_at + " " +
                     item.status + " " + item.storage_mode + " " + item.stored_path + " " +
                     item.original_path.value_or("-") + " " + item.sha256.value_or("-") + " " +
                     std::to_string(item.file_size) + " " +
                     std::to_string(item.part_count.value_or(-1)) + " parts:";
  for (const PartRow& part : parts)
    text += " " + part.part_name + "=" + part.part_path + "/" + std::to_string(part.part_size);
  if (last)
    text += " last: " + last->verified_at + (last->passed ? " pass " : " no ") + last->digest +
            " " + last->error.value_or("-");
  if (origin)
    text += " origin: " + origin->checksum + " " + origin->published_name.value_or("-") + " " +
            origin->signature + " " + origin->kept_signature_path.value_or("-") + " " +
            origin->checked_at;
  if (identity)
    text += " identity: " + identity->format + " " + identity->volume_id.value_or("-") + " " +
            identity->disc_info.value_or("-") + " " + identity->identified_at +
            " os: " + (identity->os ? identity->os->id + " " + identity->os->kind : "-");
  return text;
}

class ItemListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Items 1-4 share one time, so pages split a tie; 5 is newest.
    for (int i = 1; i <= 4; ++i) {
      const std::vector<PartRecord> parts =
          i % 2 == 0 ? std::vector<PartRecord>{{"p1", "/s/p1", 5}, {"p2", "/s/p2", 3}}
                     : std::vector<PartRecord>{};
      db.add_item_with_parts_at(ItemPayload("i" + std::to_string(i), "/s/" + std::to_string(i),
                                            parts.empty() ? "whole" : "split", 8),
                                parts, "2026-01-01T00:00:00Z");
    }
    ProvenanceRecord origin;
    origin.checksum = "matched";
    origin.published_name = "pub.iso";
    origin.signature = "good";
    origin.kept_signature_path = "/m/sig";
    origin.checked_at = "2026-01-02T00:00:00Z";
    db.add_item_with_parts(ItemPayload("i5", "/s/5", "whole", 1), {},
                           [&](sqlite::Connection& connection, std::int64_t id) {
                             insert_provenance(connection, id, origin);
                           });
    // Item 2 has a system, 4 an identity without one, the others none, so
    // that a page's item after one of another kind shows only its own.
    IdentityRecord with_os;
    with_os.format = "iso9660";
    with_os.volume_id = "Debian 12";
    with_os.disc_info = "Debian GNU/Linux 12";
    with_os.os = IdentifiedOs{"debian12", "Debian 12", "12", "x86_64", "installer"};
    with_os.identified_at = "2026-01-05T00:00:00Z";
    record_identity(db, 2, with_os);
    IdentityRecord without_os;
    without_os.identified_at = "2026-01-06T00:00:00Z";
    record_identity(db, 4, without_os);
    RawDb raw(path);
    raw.exec(
        "INSERT INTO kestrum_verifications (kestrum_item_id, verified_at, result, digest) VALUES "
        "(2, 't2', 'PASS', 'old'), (2, 't3', 'FAIL', 'new'), (2, 't1', 'PASS', 'older'), "
        "(3, 't3', 'PASS', 'first'), (3, 't3', 'ERROR', 'unreadable'), (5, 't1', 'PASS', 'x')");
  }

  // Every item as the single-item reads give it, in list order.
  std::vector<std::string> read_one_by_one() const {
    std::vector<std::string> items;
    for (const ListRow& row : db.list_items())
      items.push_back(describe(*db.get_item(row.id), db.get_parts(row.id),
                               db.last_verification(row.id), get_provenance(db, row.id),
                               get_identity(db, row.id)));
    return items;
  }

  TempDir dir;
  std::string path = dir.file("kestrum.sqlite");
  KestrumDB db{path};
};

TEST_F(ItemListingTest, EveryPageSizeGivesTheItemsAsReadOneByOne) {
  const std::vector<std::string> expected = read_one_by_one();
  ASSERT_EQ(expected.size(), 5u);
  ASSERT_NE(expected[2].find("last: t3 no  unreadable"), std::string::npos) << expected[2];
  ASSERT_NE(expected[3].find("last: t3 no new"), std::string::npos) << expected[3];
  ASSERT_NE(expected[0].find("origin: matched pub.iso good /m/sig"), std::string::npos);
  ASSERT_NE(expected[3].find("identity: iso9660 Debian 12 Debian GNU/Linux 12"), std::string::npos)
      << expected[3];
  ASSERT_NE(expected[1].find("identity: unknown - - 2026-01-06T00:00:00Z os: -"), std::string::npos)
      << expected[1];
  for (const std::size_t page_size : {1u, 2u, 3u, 4u, 5u, 1000u}) {
    std::vector<std::string> walked;
    for_each_listed_item(
        db,
        [&](const ListedItem& listed) {
          walked.push_back(describe(listed.item, listed.parts, listed.last_verification,
                                    listed.origin, listed.identity));
        },
        page_size);
    EXPECT_EQ(walked, expected) << "page size " << page_size;
  }
}

TEST(ItemListingOrderTest, PagesFollowTheListOrderAcrossManyTimesAndTies) {
  // Times that neither rise nor fall with the ids, several items to a time,
  // so that a page starts inside a tie, ends inside one, or spans several.
  TempDir dir;
  const KestrumDB db(dir.file("kestrum.sqlite"));
  const char* const times[] = {"2026-01-03T00:00:00Z", "2026-01-01T00:00:00Z",
                               "2026-01-04T00:00:00Z", "2026-01-02T00:00:00Z"};
  for (int i = 1; i <= 23; ++i)
    db.add_item_with_parts_at(
        ItemPayload("i" + std::to_string(i), "/s/" + std::to_string(i), "split", 8),
        {{"p" + std::to_string(i), "/s/p" + std::to_string(i), i}}, times[(i * 3) % 4]);
  std::vector<std::int64_t> expected;
  for (const ListRow& row : db.list_items())
    expected.push_back(row.id);
  ASSERT_EQ(expected.size(), 23u);
  ASSERT_EQ(expected.front(), 22);  // 22 * 3 % 4 == 2: the latest time, its highest id
  for (const std::size_t page_size : {1u, 2u, 5u, 6u, 7u, 22u, 23u, 24u}) {
    std::vector<std::int64_t> walked;
    for_each_listed_item(
        db,
        [&](const ListedItem& listed) {
          walked.push_back(listed.item.id);
          // Each item keeps its own part, whichever page it falls in.
          ASSERT_EQ(listed.parts.size(), 1u);
          EXPECT_EQ(listed.parts[0].part_name, "p" + std::to_string(listed.item.id));
        },
        page_size);
    EXPECT_EQ(walked, expected) << "page size " << page_size;
  }
}

TEST_F(ItemListingTest, HoldsNoLockWhileTheConsumerWorksAndSkipsWhatMovedAway) {
  // The consumer writes to the index through a connection that never waits:
  // it fails at once if the walk held a lock. Item 1, not reached yet, is
  // updated and so moves ahead of the walk; item 3 is removed.
  std::vector<std::int64_t> walked;
  for_each_listed_item(
      db,
      [&](const ListedItem& listed) {
        if (walked.empty()) {
          RawDb raw(path);
          raw.exec("UPDATE kestrum_items SET updated_at = '2030-01-01T00:00:00Z' WHERE id = 1");
          raw.exec("DELETE FROM kestrum_items WHERE id = 3");
        }
        walked.push_back(listed.item.id);
      },
      2);
  EXPECT_EQ(walked, (std::vector<std::int64_t>{5, 4, 2}));
}

TEST_F(ItemListingTest, AnIndexWithoutVerificationsListsItemsAsNeverVerified) {
  RawDb(path).exec("DROP TABLE kestrum_verifications");
  std::vector<bool> verified;
  for_each_listed_item(db, [&](const ListedItem& listed) {
    verified.push_back(listed.last_verification.has_value());
  });
  EXPECT_EQ(verified, std::vector<bool>(5, false));
}

}  // namespace
}  // namespace kestrum
