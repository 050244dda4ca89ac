/*
 * Checks how the archive treats content it already holds, and how a rebuild checks its own output.
 * The notice tests clear the collected messages after their preparatory ingests, so the comparison
 * covers just the ingest in question. The asking test answers through a callback and compares
 * items and stored files with a snapshot taken beforehand. The rebuild test alters a stored part
 * on disk and expects the digest to give it away. Whole and split images are both tried, since
 * they are stored differently.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/sha256.h"
#include "tests/engine/managed_archive.h"

namespace kestrum::engine_test {
namespace {

class DuplicateNoticeTest : public ManagedArchiveTest {};

TEST_F(DuplicateNoticeTest, AnIngestOfKnownContentIsStoredAndNamesTheFirstItem) {
  const std::int64_t first = add_iso("first.iso", "ONE", 3000, 1);
  // A second copy, so that two items match the later ingest and the notice has to pick the first
  // of them.
  add_iso("second.iso", "ONE", 3000, 1);
  const std::int64_t split = add_iso("big.iso", "BIG", SPLIT_PAYLOAD, 2);
  messages.clear();

  const std::int64_t third = add_iso("third.iso", "ONE", 3000, 1);
  const std::int64_t big_again = add_iso("big-again.iso", "BIG", SPLIT_PAYLOAD, 2);

  // The whole list is compared, which fixes the order too: the notice follows the "Stored" line,
  // so by then the item is already in the archive.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Ingesting third.iso (38.93 KB)",
                          "Stored third.iso as direct",
                          "Same content as item " + std::to_string(first) + " (first.iso)",
                          "Ingesting big-again.iso (2.04 MB)",
                          "Stored big-again.iso as split",
                          "Same content as item " + std::to_string(split) + " (big.iso)",
                      }));
  // The repeated content is a full item that can be verified by itself, not just a reference to
  // the first.
  EXPECT_TRUE(engine().verify_item(third).match);
  EXPECT_TRUE(engine().verify_item(big_again).match);
}

TEST_F(DuplicateNoticeTest, NewContentGetsNoNotice) {
  add_iso("first.iso", "ONE", 3000, 1);
  messages.clear();
  // Same name and label but a payload of 3001 instead of 3000: content decides, not the name. The
  // two messages are the "Ingesting" and "Stored" lines.
  add_iso("first.iso", "ONE", 3001, 1);
  EXPECT_EQ(messages.size(), 2u);
}

// An ingest that asks before storing known content: whole and split images,
// each answered no (nothing stays) and yes (a second item).
TEST_F(DuplicateNoticeTest, AnAskingIngestStoresKnownContentOnlyOnYes) {
  struct Case {
    const char* name;
    std::size_t payload;
  };
  for (const Case& c : {Case{"whole.iso", 3000}, Case{"split.iso", SPLIT_PAYLOAD}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t first = add_iso(c.name, "ONE", c.payload, 7);
    const std::vector<std::string> isos_before = files_in(paths->isos);
    const std::vector<std::string> shards_before = files_in(paths->shards);
    const std::size_t items_before = db->list_items().size();
    // No comes first, while the archive still matches the snapshot. After a yes there would be one
    // item more and the checks for an unchanged archive would fail.
    for (const bool store : {false, true}) {
      // Fresh for each answer, so that a size of 1 means this ingest asked exactly once.
      std::vector<std::pair<std::string, std::int64_t>> asked;
      const IngestOutcome outcome =
          engine(MiB).ingest_file_asking(dir / ("src/" + std::string(c.name)), 1, {}, {}, {},
                                         [&](const std::string& name, std::int64_t known_id) {
                                           asked.emplace_back(name, known_id);
                                           return store;
                                         });
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], std::make_pair(std::string(c.name), first));
      EXPECT_EQ(outcome.skipped, !store);
      if (!store) {
        // A declined ingest hands back the id of the known item, so `skipped` is what tells it
        // from a stored one.
        EXPECT_EQ(outcome.id, first);
        EXPECT_EQ(db->list_items().size(), items_before);
        EXPECT_EQ(files_in(paths->isos), isos_before);
        EXPECT_EQ(files_in(paths->shards), shards_before);
        EXPECT_TRUE(files_in(paths->tmp).empty());
      } else {
        EXPECT_NE(outcome.id, first);
        EXPECT_EQ(db->list_items().size(), items_before + 1);
        EXPECT_TRUE(engine(MiB).verify_item(outcome.id).match);
      }
    }
  }
}

// A rebuild reads its output back: the recorded image gives a match, stored
// bytes changed behind the archive's back a mismatch, with the file kept.
TEST_F(DuplicateNoticeTest, ACheckedRebuildComparesTheOutputWithTheRecordedDigest) {
  const std::int64_t whole = add_iso("whole.iso", "ONE", 3000, 8);
  const std::int64_t split = add_iso("split.iso", "TWO", SPLIT_PAYLOAD, 9);
  const std::string out = dir / "out";
  for (const std::int64_t id : {whole, split}) {
    const RebuildResult result = engine(MiB).rebuild_checked(id, out);
    EXPECT_TRUE(result.match) << id;
    // Hashes the published file separately, so the digest is checked against what is on disk as
    // well as against the recorded one.
    EXPECT_EQ(result.digest, sha256sum_of(result.path));
    EXPECT_EQ(result.digest, item(id).sha256.value_or(""));
  }
  // One byte of a part changed, its size kept.
  const std::string part = db->get_parts(split).front().part_path;
  std::string bytes = read_file(part);
  // XOR with 1 flips the lowest bit, so the byte always changes, for example 0x41 to 0x40, and the
  // length stays.
  bytes[10] = static_cast<char>(bytes[10] ^ 1);
  write_file(part, bytes);
  // The loop above left a good split.iso here. It has to go, or the check at the end would find
  // that file instead of showing what this rebuild did.
  std::filesystem::remove(out + "/split.iso");
  const RebuildResult changed = engine(MiB).rebuild_checked(split, out);
  EXPECT_FALSE(changed.match);
  Sha256 parts;
  // Hashing the parts one after another, in the order the database lists them, gives the digest of
  // the image they now form, which the rebuild must report.
  for (const PartRow& each : db->get_parts(split)) {
    const std::string content = read_file(each.part_path);
    parts.update(content.data(), content.size());
  }
  EXPECT_EQ(changed.digest, parts.hex_digest());
  EXPECT_NE(changed.digest, item(split).sha256.value_or(""));
  EXPECT_FALSE(std::filesystem::exists(out + "/split.iso")) << "a mismatch publishes nothing";
}

}  // namespace
}  // namespace kestrum::engine_test
