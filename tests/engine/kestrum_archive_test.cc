// What the front ends read of the index through the archive object: the
// listing, one item with everything recorded about it, the glances, the
// detail text and the registered media.
#include "engine/kestrum_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

class KestrumArchiveTest : public EngineTest {};

TEST_F(KestrumArchiveTest, ListingItemAndDetailReadsAgreeWithWhatWasStoredAndVerified) {
  const KestrumArchive archive = engine(2 * MiB);
  const std::int64_t whole = archive.ingest_file(source("whole.iso", pattern_bytes(MiB, 1)));
  const std::int64_t split =
      archive.ingest_file(source("split.iso", pattern_bytes(3 * MiB + 5, 2)), std::nullopt, 1);
  const VerifyResult verified = archive.verify_item(whole);
  ASSERT_TRUE(verified.match);

  // Most recently updated first; a tie of times by id, the higher first.
  std::vector<std::int64_t> listed_ids;
  for (const ListRow& row : archive.list_items())
    listed_ids.push_back(row.id);
  EXPECT_EQ(listed_ids, (std::vector<std::int64_t>{split, whole}));

  // The walk gives every item as the single read does, in list order.
  std::vector<std::int64_t> walked_ids;
  archive.for_each_listed_item([&](const ListedItem& walked) {
    walked_ids.push_back(walked.item.id);
    const std::optional<ListedItem> one = archive.listed_item(walked.item.id);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->item.sha256, walked.item.sha256);
    EXPECT_EQ(one->parts.size(), walked.parts.size());
    EXPECT_EQ(one->last_verification.has_value(), walked.last_verification.has_value());
  });
  EXPECT_EQ(walked_ids, listed_ids);
  EXPECT_FALSE(archive.listed_item(split + 100).has_value());
  EXPECT_FALSE(archive.get_item(split + 100).has_value());

  const std::optional<ListedItem> whole_item = archive.listed_item(whole);
  ASSERT_TRUE(whole_item && whole_item->last_verification);
  EXPECT_TRUE(whole_item->last_verification->passed);
  EXPECT_TRUE(whole_item->parts.empty());
  const std::vector<PartRow> parts = archive.get_parts(split);
  EXPECT_EQ(parts.size(), 4u);
  EXPECT_EQ(archive.listed_item(split)->parts.size(), parts.size());

  // Only the verified item has a glance; the other was never verified,
  // proven or placed.
  const auto glances = archive.glances();
  ASSERT_EQ(glances.count(whole), 1u);
  EXPECT_EQ(glances.at(whole).verification, "PASS");
  EXPECT_EQ(glances.count(split), 0u);

  // The detail text carries the state beyond the row.
  const std::string whole_text = archive.detail_text(*archive.get_item(whole), {});
  EXPECT_NE(
      whole_text.find("\nLast Verified: " + whole_item->last_verification->verified_at + " PASS\n"),
      std::string::npos)
      << whole_text;
  const std::string split_text = archive.detail_text(*archive.get_item(split), parts);
  EXPECT_NE(split_text.find("\nLast Verified: never\n"), std::string::npos) << split_text;
  EXPECT_NE(split_text.find("\nParts:\n  - " + parts.front().part_name + " | "), std::string::npos)
      << split_text;
}

TEST_F(KestrumArchiveTest, MediaAreRegisteredSeenAndForgottenThroughTheArchive) {
  const KestrumArchive archive = engine();
  const std::int64_t item_id = archive.ingest_file(source("a.iso", pattern_bytes(4096)));
  MediumRecord medium;
  medium.name = "travel";
  medium.uuid = "639eb470-a8e4-4bbd-a0db-3a75f3bf992d";
  medium.fs_type = "ext4";
  medium.size = 1000;
  medium.free = 600;
  medium.added_at = medium.seen_at = "2026-12-19T20:05:44Z";
  const std::int64_t id = archive.add_medium(medium);

  const std::optional<MediumRecord> found = archive.medium_named("travel");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, id);
  EXPECT_EQ(found->uuid, medium.uuid);
  ASSERT_EQ(archive.media().size(), 1u);
  EXPECT_EQ(archive.placement_count(id), 0);
  EXPECT_TRUE(archive.placements_of(item_id).empty());
  EXPECT_NE(archive.detail_text(*archive.get_item(item_id), {}).find("\nOn Media: none"),
            std::string::npos);

  // The same name or UUID again is refused, and nothing is added.
  MediumRecord again = medium;
  again.uuid = "other";
  EXPECT_THROW(archive.add_medium(again), KestrumError);
  again = medium;
  again.name = "other";
  EXPECT_THROW(archive.add_medium(again), KestrumError);
  EXPECT_EQ(archive.media().size(), 1u);

  MediumRecord seen = *found;
  seen.free = 100;
  seen.seen_at = "2026-12-20T08:00:00Z";
  archive.update_medium_seen(seen);
  EXPECT_EQ(archive.medium_named("travel")->free, 100);
  EXPECT_EQ(archive.medium_named("travel")->seen_at, seen.seen_at);

  EXPECT_TRUE(archive.remove_medium("travel"));
  EXPECT_FALSE(archive.remove_medium("travel"));
  EXPECT_FALSE(archive.medium_named("travel").has_value());
  EXPECT_TRUE(archive.media().empty());
}

}  // namespace
}  // namespace kestrum::engine_test
