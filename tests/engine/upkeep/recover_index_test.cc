/*
 * Rebuilds the archive's index from the files on disk and checks that the result matches the index
 * that was lost. The fixture stores five items and keeps their shapes in before; a test then
 * deletes or damages the index, a checksum file, a manifest or an image, calls recover, and
 * usually compares item_shapes with before. Verifying the whole archive afterwards shows that
 * recovered rows still lead to the right bytes. The db object stays the same throughout, so it has
 * to see the new file at paths->db after the old one is unlinked.
 */
#include "engine/engine_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/rules.h"
#include "engine/upkeep/verify_all.h"
#include "tests/engine/managed_archive.h"
#include "tests/support/damaged_index.h"

namespace kestrum::engine_test {
namespace {

class RecoverIndexTest : public ManagedArchiveTest {
 protected:
  // Whole and split items, each also stored a second time under the same
  // name: one copy with other content, one with the same content, so that
  // stored files, containers and checksum files carry "_1".
  void SetUp() override {
    ManagedArchiveTest::SetUp();
    add_iso("alpine.iso", "ALPINE", 4000, 1);
    add_iso("alpine.iso", "ALPINE", 6000, 2);
    add_iso("debian.iso", "DEBIAN", SPLIT_PAYLOAD, 3);
    add_iso("debian.iso", "DEBIAN", SPLIT_PAYLOAD, 3);
    add_iso("tails.iso", "TAILS", 3000, 4);
    before = item_shapes(*db);
    ASSERT_EQ(before.size(), 5u);
  }

 public:
  // Clears lines but not messages, which go on growing across calls; tests therefore look at the
  // last message or search for one. With five items lines ends up with six entries, the summary
  // last.
  RecoverSummary recover() {
    lines.clear();
    const RecoverSummary summary = recover_index(
        *paths, [this](const std::string& m) { messages.push_back(m); },
        [this](const RecoveredItem& item) { lines.push_back(recovered_item_line(item)); });
    lines.push_back(recover_summary_line(summary));
    return summary;
  }

  std::vector<std::string> set_aside() {
    std::vector<std::string> names;
    for (const std::string& name : files_in(root))
      if (name.starts_with("kestrum.sqlite.damaged-"))
        names.push_back(name);
    return names;
  }

  // Taken while the original index is still intact. It can be compared with a rebuilt index
  // although ids may change, as in the ordering test, where the items are numbered anew.
  std::vector<ItemShape> before;
  std::vector<std::string> lines;
};

TEST_F(RecoverIndexTest, ADeletedIndexComesBackWholeAndVerifies) {
  ASSERT_EQ(::unlink(paths->db.c_str()), 0);

  const RecoverSummary summary = recover();

  EXPECT_EQ(item_shapes(*db), before);
  EXPECT_EQ(lines.back(), "Recovered 5 items (3 whole, 2 split), 0 mismatched");
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_FALSE(summary.moved_index);
  EXPECT_TRUE(set_aside().empty());
  const VerifyAllSummary verified = engine().verify_all({});
  EXPECT_TRUE(verified.all_passed()) << verify_all_summary_line(verified);
  for (const ListRow& row : db->list_items()) {
    const ItemRow recovered = item(row.id);
    // Neither value is expected back from the stored files; the category is worked out again from
    // the name.
    EXPECT_FALSE(recovered.source_url);
    EXPECT_FALSE(recovered.original_path);
    EXPECT_EQ(recovered.category, categorize_iso(recovered.name));
    EXPECT_EQ(recovered.created_at.size(), 20u);
  }
}

TEST_F(RecoverIndexTest, ProgressCountsEveryStoredByteOnceAcrossTheHashingThreads) {
  std::int64_t stored = 0;
  for (const ListRow& row : db->list_items())
    stored += item(row.id).file_size;
  ASSERT_EQ(::unlink(paths->db.c_str()), 0);

  std::vector<Progress> reports;
  recover_index(
      *paths, [](const std::string&) {}, [](const RecoveredItem&) {}, {},
      [&reports](const Progress& report) { reports.push_back(report); });

  ASSERT_FALSE(reports.empty());
  // done may stand still but not fall, and total is the same from the first report on; the last
  // report must land exactly on the stored size.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].phase, Phase::verifying);
    EXPECT_EQ(reports[i].total, stored);
    if (i > 0) {
      EXPECT_GE(reports[i].done, reports[i - 1].done);
    }
  }
  EXPECT_EQ(reports.back().done, stored);
}

TEST_F(RecoverIndexTest, ADamagedIndexIsMovedAsideThenRebuilt) {
  for (const auto& damage : quillfen_test::index_damages()) {
    SCOPED_TRACE(damage.label);
    ASSERT_EQ(::unlink(paths->db.c_str()), 0);
    ASSERT_EQ(recover().items, 5u);  // a full index, large enough to truncate
    // A file set aside in the previous round would make the count below 2 instead of 1.
    for (const std::string& name : set_aside())
      ASSERT_EQ(::unlink((root + "/" + name).c_str()), 0);
    damage.apply(paths->db);
    // Read after the damage and before the rebuild, to show that the moved file keeps its bytes
    // exactly as they were.
    const std::string damaged_bytes = read_file(paths->db);

    const RecoverSummary summary = recover();

    ASSERT_TRUE(summary.moved_index);
    EXPECT_EQ(set_aside().size(), 1u);
    EXPECT_EQ(read_file(*summary.moved_index), damaged_bytes);
    EXPECT_EQ(messages.back(), "Moved the damaged index to " + *summary.moved_index);
    EXPECT_EQ(item_shapes(*db), before);
    EXPECT_TRUE(engine().verify_all({}).all_passed());
  }
}

TEST_F(RecoverIndexTest, ItemsAreRecordedAndReportedInOrderOfTheirTimesWhileHashedAtOnce) {
  // The two large split items are the oldest, so while they are hashed the
  // small whole ones after them are done first on the other workers.
  std::vector<ListRow> rows = db->list_items();
  std::stable_sort(rows.begin(), rows.end(), [](const ListRow& a, const ListRow& b) {
    return (a.storage_mode == "split") > (b.storage_mode == "split");
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Access and modification time get the same value, one second apart from row to row: rows[0]
    // gets 1600000000 and rows[4] gets 1600000004. Whole seconds keep the order clear without
    // relying on fractions.
    const timespec when[2] = {{1600000000 + static_cast<time_t>(i), 0},
                              {1600000000 + static_cast<time_t>(i), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, rows[i].stored_path.c_str(), when, 0), 0);
  }
  ASSERT_EQ(::unlink(paths->db.c_str()), 0);

  recover();

  ASSERT_EQ(lines.size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    const ItemRow recovered = item(id);
    EXPECT_EQ(recovered.stored_path, rows[i].stored_path);
    EXPECT_EQ(recovered.sha256, rows[i].sha256);
    EXPECT_EQ(lines[i], "Recovered " + recovered.name + " as item " + std::to_string(id) + " (" +
                            recovered.storage_mode + ")");
  }
  EXPECT_EQ(item_shapes(*db), before);
}

TEST_F(RecoverIndexTest, AHealthyIndexOnlyGainsTheOrphans) {
  const std::vector<ListRow> rows = db->list_items();
  // front() is the newest item, tails.iso; the other four form kept, and their unchanged
  // updated_at shows that recovery left existing rows alone.
  ASSERT_TRUE(db->remove_item(rows.front().id));  // rows gone, files stay
  std::vector<ListRow> kept(rows.begin() + 1, rows.end());

  const RecoverSummary summary = recover();

  EXPECT_EQ(summary.items, 1u);
  EXPECT_FALSE(summary.moved_index);
  EXPECT_EQ(item_shapes(*db), before);
  for (const ListRow& row : kept) {
    const auto still = db->get_item(row.id);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->updated_at, row.updated_at);
  }
  EXPECT_EQ(recover().items, 0u) << "nothing is adopted twice";
}

TEST_F(RecoverIndexTest, BytesThatDisagreeWithTheChecksumFileAreRecordedAsAMismatch) {
  ASSERT_EQ(item(5).name, "tails.iso");
  flip_byte(item(5).stored_path, 37000);
  ASSERT_EQ(::unlink(paths->db.c_str()), 0);

  recover();

  EXPECT_NE(std::find(lines.begin(), lines.end(), "MISMATCH tails.iso"), lines.end());
  EXPECT_EQ(lines.back(), "Recovered 5 items (3 whole, 2 split), 1 mismatched");
  EXPECT_EQ(item_shapes(*db), before) << "recorded with the checksum file's digest";
  // The row holds the digest of the undamaged image, so the altered bytes still fail here;
  // recording the digest of the bytes as found would have let them pass.
  const VerifyAllSummary verified = engine().verify_all({});
  EXPECT_EQ(verified.passed, 4u);
  EXPECT_EQ(verified.failed, 1u);
}

TEST_F(RecoverIndexTest, AnImageWithoutChecksumFileIsHashed) {
  ASSERT_EQ(::unlink((paths->meta + "/tails.iso.sha256").c_str()), 0);
  ASSERT_EQ(::unlink(paths->db.c_str()), 0);

  recover();

  // With nothing to compare against, the digest comes from the image itself; it equals the old one
  // because the bytes were not touched.
  EXPECT_EQ(item_shapes(*db), before);
  EXPECT_TRUE(engine().verify_all({}).all_passed());
}

TEST_F(RecoverIndexTest, AnUnreadableManifestIsReportedAndLeftOut) {
  ASSERT_EQ(::unlink(paths->db.c_str()), 0);
  const std::string manifest = paths->shards + "/debian_1/debian.manifest.txt";
  write_file(manifest, "name=debian.iso\nparts=3\n");

  const RecoverSummary summary = recover();

  // One unreadable manifest costs one item: 5 - 1 = 4 in all and 2 - 1 = 1 split, and recovery
  // goes on with the rest.
  EXPECT_EQ(summary.items, 4u);
  EXPECT_EQ(summary.split, 1u);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Cannot read manifest " + manifest + ": Not a manifest: " + manifest),
            messages.end());
}

}  // namespace
}  // namespace kestrum::engine_test
