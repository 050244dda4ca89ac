/*
 * Checks how an index keeps removable media and the copies of items placed on them. The first test
 * drops both tables, then reopens the file to see them recreated empty. The second registers two
 * media, provokes name and uuid clashes, and follows the placements as media and items are
 * removed. Results are read through the index functions and also by raw SQL on the same file.
 */
#include "index/media_table.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/errors.h"
#include "index/kestrum_db.h"
#include "tests/index/raw_db.h"

namespace kestrum {
namespace {

using testing::RawDb;
using testing::TempDir;

MediumRecord medium(const std::string& name, const std::string& uuid) {
  return MediumRecord{0, name, uuid, "LABEL", "ext4", 1000, 400, "Acme Stick", "A1", "t0", "t0"};
}

PlacementRecord copy(std::int64_t medium_id, std::int64_t item_id, const std::string& path,
                     const std::string& result) {
  return PlacementRecord{medium_id, item_id, path, "t1", "t2", result, ""};
}

TEST(MediaTableTest, AnOlderArchiveGainsTheTablesAndItsItemsAreOnNoMedium) {
  TempDir dir;
  const std::string path = dir.file("kestrum.sqlite");
  {
    KestrumDB db(path);
    RawDb(path).exec("DROP TABLE kestrum_placements");
    RawDb(path).exec("DROP TABLE kestrum_media");
    // Being the first item in a new file, it gets id 1, which the lookup after reopening relies
    // on.
    db.add_item_with_parts(ItemPayload("old.iso", "/a/isos/old.iso", "direct", 3), {});
  }
  ASSERT_EQ(RawDb(path).count("sqlite_master WHERE name LIKE 'kestrum_%media%'"), 0);
  const KestrumDB reopened(path);
  EXPECT_EQ(RawDb(path).count("sqlite_master WHERE type = 'table' AND "
                              "name IN ('kestrum_media', 'kestrum_placements')"),
            2);
  EXPECT_TRUE(placements_of(reopened, 1).empty());
  EXPECT_TRUE(list_media(reopened).empty());
}

TEST(MediaTableTest, NamesAndUuidsAreUniqueAndForgettingAMediumDropsItsPlacements) {
  TempDir dir;
  const KestrumDB db(dir.file("kestrum.sqlite"));
  const std::int64_t item = db.add_item(ItemPayload("a.iso", "/a/isos/a.iso", "direct", 3));
  const std::int64_t blue = add_medium(db, medium("Blue", "u-1"));
  const std::int64_t red = add_medium(db, medium("Red", "u-2"));
  // Each record repeats one key only: the first the name Blue, the second the uuid u-2. The second
  // message must name the holder, Red, not the newcomer Green.
  for (const auto& [clash, message] : std::vector<std::pair<MediumRecord, std::string>>{
           {medium("Blue", "u-3"), "A medium named Blue is already registered"},
           {medium("Green", "u-2"), "This medium is already registered as Red"}}) {
    try {
      add_medium(db, clash);
      ADD_FAILURE() << "no refusal for " << clash.name;
    } catch (const KestrumError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }

  EXPECT_TRUE(record_placement(db, copy(red, item, "a.iso", "OK")));
  EXPECT_TRUE(record_placement(db, copy(blue, item, "isos/a.iso", "OK")));
  EXPECT_TRUE(record_placement(db, copy(blue, item, "isos/a.iso", "CORRUPT")));  // replaced
  // Red was recorded first but Blue is expected first, so the order isn't that of recording.
  const std::vector<PlacementRecord> placements = placements_of(db, item);
  ASSERT_EQ(placements.size(), 2u);
  EXPECT_EQ(placements[0].medium_name, "Blue");
  EXPECT_EQ(placements[0].result, "CORRUPT");
  EXPECT_EQ(placements[1].medium_name, "Red");
  EXPECT_EQ(placement_count(db, blue), 1);

  EXPECT_TRUE(remove_medium(db, "Blue"));
  EXPECT_FALSE(remove_medium(db, "Blue"));
  ASSERT_EQ(placements_of(db, item).size(), 1u);
  // Counts stored rows directly, so a placement orphaned by the removal would show even if a
  // lookup skipped it.
  EXPECT_EQ(RawDb(db.db_path).count("kestrum_placements"), 1);

  ASSERT_TRUE(db.remove_item(item));
  EXPECT_EQ(RawDb(db.db_path).count("kestrum_placements"), 0);
  // An item removed while it was being copied gets no placement afterwards.
  EXPECT_FALSE(record_placement(db, copy(red, item, "a.iso", "OK")));
  EXPECT_EQ(RawDb(db.db_path).count("kestrum_placements"), 0);
  // Removing the item leaves the medium Red registered.
  EXPECT_EQ(list_media(db).size(), 1u);
}

}  // namespace
}  // namespace kestrum
