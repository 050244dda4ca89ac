/*
 * Removes stored items and checks what goes with them: the index rows, the stored files, the
 * checksum file once no other item needs it, and the note in the tmp folder. Three items are
 * stored before a test, two whole and one split, so those not removed can show that they still
 * verify. An unknown id and an early stop must leave the tree as a snapshot recorded it. The
 * failing-delete test fixes the order of the work: rows go first, then files.
 */
#include "engine/upkeep/remove_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/engine/managed_archive.h"

namespace kestrum::engine_test {
namespace {

class RemoveItemTest : public ManagedArchiveTest {
 protected:
  void SetUp() override {
    ManagedArchiveTest::SetUp();
    whole = add_iso("alpine.iso", "ALPINE", 4000, 1);
    split = add_iso("debian.iso", "DEBIAN", SPLIT_PAYLOAD, 2);
    other = add_iso("tails.iso", "TAILS", 3000, 3);
    // Storing the items may have left messages; clearing them lets tests compare the whole list
    // with what remove_item reports.
    messages.clear();
  }

 public:
  std::int64_t whole = 0;
  std::int64_t split = 0;
  std::int64_t other = 0;
};

TEST_F(RemoveItemTest, WholeItemLosesItsRowsImageAndChecksumFile) {
  // Verifying first gives the item a verification row, so the check below that none is left means
  // something.
  engine().verify_item(whole);
  ASSERT_TRUE(db->last_verification(whole));

  EXPECT_EQ(engine().remove_item(whole), "alpine.iso");

  EXPECT_FALSE(db->get_item(whole));
  EXPECT_FALSE(db->last_verification(whole));
  EXPECT_EQ(files_in(paths->isos), std::vector<std::string>{"tails.iso"});
  EXPECT_EQ(files_in(paths->meta),
            (std::vector<std::string>{"debian.iso.sha256", "tails.iso.sha256"}));
  EXPECT_EQ(messages, std::vector<std::string>{"Removed alpine.iso"});
  EXPECT_TRUE(engine().verify_item(split).match);
  EXPECT_TRUE(engine().verify_item(other).match);
}

TEST_F(RemoveItemTest, SplitItemLosesItsPartsManifestAndContainer) {
  ASSERT_EQ(db->get_parts(split).size(), 3u);

  EXPECT_EQ(engine().remove_item(split), "debian.iso");

  EXPECT_FALSE(db->get_item(split));
  EXPECT_TRUE(db->get_parts(split).empty());
  EXPECT_TRUE(files_in(paths->shards).empty());
  EXPECT_EQ(files_in(paths->meta),
            (std::vector<std::string>{"alpine.iso.sha256", "tails.iso.sha256"}));
  EXPECT_TRUE(engine().verify_item(whole).match);
}

TEST_F(RemoveItemTest, UnknownIdChangesNothing) {
  const auto before = tree_snapshot(root);

  EXPECT_EQ(failure_of([&] { engine().remove_item(99); }), "No item with id 99");

  EXPECT_EQ(tree_snapshot(root), before);
  EXPECT_TRUE(messages.empty());
}

TEST_F(RemoveItemTest, ACopyOfTheSameNameAndContentKeepsOneChecksumFile) {
  const std::int64_t copy = add_iso("alpine.iso", "ALPINE", 4000, 1);
  ASSERT_EQ(files_in(paths->isos),
            (std::vector<std::string>{"alpine.iso", "alpine_1.iso", "tails.iso"}));

  // The first of the pair to go must leave the checksum file, because whole still needs it; the
  // second removal takes it along.
  engine().remove_item(copy);
  EXPECT_EQ(files_in(paths->isos), (std::vector<std::string>{"alpine.iso", "tails.iso"}));
  const std::vector<std::string> meta = files_in(paths->meta);
  EXPECT_EQ(std::count(meta.begin(), meta.end(), "alpine.iso.sha256"), 1);
  EXPECT_EQ(std::count_if(meta.begin(), meta.end(),
                          [](const std::string& f) { return f.starts_with("alpine"); }),
            1);

  engine().remove_item(whole);
  EXPECT_EQ(files_in(paths->meta),
            (std::vector<std::string>{"debian.iso.sha256", "tails.iso.sha256"}));
}

TEST_F(RemoveItemTest, ASameNamedItemWithOtherContentKeepsItsOwnChecksumFile) {
  const std::int64_t namesake = add_iso("alpine.iso", "ALPINE2", 5000, 9);
  const std::string namesake_digest = item(namesake).sha256.value();

  engine().remove_item(whole);

  const std::vector<std::string> meta = files_in(paths->meta);
  ASSERT_EQ(std::count_if(meta.begin(), meta.end(),
                          [](const std::string& f) { return f.starts_with("alpine"); }),
            1);
  // This relies on files_in listing names in order, which puts the alpine file before debian and
  // tails.
  const std::string left = meta.front();
  EXPECT_EQ(read_file(paths->meta + "/" + left), namesake_digest + "  alpine.iso\n");
}

TEST_F(RemoveItemTest, AFileOutsideTheArchiveIsRefusedBeforeAnythingChanges) {
  const std::string elsewhere = dir / "elsewhere.iso";
  write_file(elsewhere, "precious");
  // The row is added straight to the index, without storing a file, so that its path can lie
  // outside the root; 8 is the length of "precious".
  ItemPayload payload("elsewhere.iso", elsewhere, "direct", 8);
  const std::int64_t foreign = db->add_item(payload);

  EXPECT_EQ(failure_of([&] { engine().remove_item(foreign); }),
            "Stored file outside the archive: " + elsewhere);

  EXPECT_TRUE(db->get_item(foreign));
  EXPECT_EQ(read_file(elsewhere), "precious");
}

TEST_F(RemoveItemTest, AFileThatCannotBeDeletedLeavesNoRowBehind) {
  // A folder with content where a part should be: unlink fails on it.
  const std::vector<PartRow> parts = db->get_parts(split);
  ASSERT_EQ(::unlink(parts[1].part_path.c_str()), 0);
  ASSERT_EQ(::mkdir(parts[1].part_path.c_str(), 0755), 0);
  // Content keeps rmdir from clearing the folder too.
  write_file(parts[1].part_path + "/keep", "x");

  const std::string message = failure_of([&] { engine().remove_item(split); });

  EXPECT_NE(message.find(parts[1].part_path), std::string::npos) << message;
  EXPECT_FALSE(db->get_item(split));
  EXPECT_TRUE(db->get_parts(split).empty());
  // The failure at parts[1] does not end the work: parts[2] comes after it and is gone as well.
  // The rows are deleted in spite of the failure, so the item is not listed with files missing.
  EXPECT_FALSE(exists(parts[0].part_path));
  EXPECT_FALSE(exists(parts[2].part_path));
  EXPECT_TRUE(exists(parts[1].part_path));
  EXPECT_TRUE(messages.empty());
  // Its note stays for the next opening to try again.
  EXPECT_EQ(files_in(paths->tmp).size(), 1u);
}

TEST_F(RemoveItemTest, AStopBeforeTheRowsGoChangesNothing) {
  const auto before = tree_snapshot(root);
  CancelSource source;
  // The token is cancelled before the call, so the stop is seen before the rows are deleted; the
  // same item can then be removed by a second call.
  source.cancel();
  EXPECT_THROW(engine().remove_item(split, source.token()), KestrumCancelled);
  EXPECT_TRUE(db->get_item(split));
  EXPECT_EQ(tree_snapshot(root), before);

  // A remove that completes leaves no note behind.
  engine().remove_item(split);
  EXPECT_TRUE(files_in(paths->tmp).empty());
}

}  // namespace
}  // namespace kestrum::engine_test
