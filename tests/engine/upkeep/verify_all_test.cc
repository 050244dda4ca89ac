/*
 * Verifies archives in which some items are damaged or missing, and checks what is reported, what
 * is recorded and in which order. The fixture prepares five items with known outcomes: two pass,
 * two fail and one cannot be read. Hashing may run on several workers, yet results reach the
 * callback in list order, and after a stop the recorded items are a leading run of the list. The
 * callbacks append to plain containers without a lock, so they rely on calls that do not overlap.
 */
#include "engine/upkeep/verify_all.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/basics/ordered_work.h"
#include "engine/detail_text/item_state_lines.h"
#include "index/sqlite.h"
#include "tests/engine/managed_archive.h"

namespace kestrum::engine_test {
namespace {

using Result = ItemVerification::Result;

// A pass leaves out its detail ("abc" does not appear), a fail puts the digest after the name, and
// an error puts its reason after a colon. The summary's fields are total, pass, fail and error, so
// {5, 2, 1, 2} adds up as 5 = 2 + 1 + 2.
TEST(VerificationLine, NamesTheOutcome) {
  const struct {
    ItemVerification verification;
    std::string line;
  } cases[] = {
      {{7, "a.iso", Result::pass, "abc"}, "PASS 7 a.iso"},
      {{8, "b.iso", Result::fail, "0123"}, "FAIL 8 b.iso 0123"},
      {{9, "c.iso", Result::error, "No such file or directory: /x"},
       "ERROR 9 c.iso: No such file or directory: /x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verification_line(c.verification), c.line);
  EXPECT_EQ(verify_all_summary_line({5, 2, 1, 2}), "5 items: 2 PASS, 1 FAIL, 2 ERROR");
}

class VerifyAllTest : public ManagedArchiveTest {
 protected:
  void SetUp() override {
    ManagedArchiveTest::SetUp();
    sound_whole = add_iso("alpine.iso", "ALPINE", 4000, 1);
    sound_split = add_iso("debian.iso", "DEBIAN", SPLIT_PAYLOAD, 2);
    damaged = add_iso("tails.iso", "TAILS", 3000, 3);
    lost = add_iso("kali.iso", "KALI", 2000, 4);
    damaged_split = add_iso("fedora.iso", "FEDORA", SPLIT_PAYLOAD, 5);
    flip_byte(item(damaged).stored_path, 37000);
    // The damage sits in the third part, so a check that stopped after the first two would miss
    // it.
    flip_byte(db->get_parts(damaged_split)[2].part_path, 10);
    // The row stays while its file goes, which makes this item an error and not a fail.
    ASSERT_EQ(::unlink(item(lost).stored_path.c_str()), 0);
  }

 public:
  std::int64_t sound_whole = 0, sound_split = 0, damaged = 0, lost = 0, damaged_split = 0;
};

TEST_F(VerifyAllTest, ReportsEveryItemOnceAndRecordsPassAndFail) {
  std::map<std::int64_t, ItemVerification> seen;
  const VerifyAllSummary summary = engine().verify_all([&](const ItemVerification& v) {
    EXPECT_TRUE(seen.emplace(v.id, v).second) << "reported twice: " << v.id;
  });

  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[sound_whole].result, Result::pass);
  EXPECT_EQ(seen[sound_split].result, Result::pass);
  EXPECT_EQ(seen[damaged].result, Result::fail);
  // For a fail, detail is the digest of the bytes as found, not the recorded one.
  EXPECT_EQ(seen[damaged].detail, sha256sum_of(item(damaged).stored_path));
  EXPECT_EQ(seen[damaged_split].result, Result::fail);
  EXPECT_EQ(seen[lost].result, Result::error);
  EXPECT_NE(seen[lost].detail.find(item(lost).stored_path), std::string::npos);
  EXPECT_EQ(verification_line(seen[lost]).rfind("ERROR " + std::to_string(lost) + " kali.iso: ", 0),
            0u);
  EXPECT_EQ(verify_all_summary_line(summary), "5 items: 2 PASS, 2 FAIL, 1 ERROR");
  EXPECT_FALSE(summary.all_passed());

  EXPECT_TRUE(db->last_verification(sound_split)->passed);
  EXPECT_FALSE(db->last_verification(damaged)->passed);
  EXPECT_EQ(db->last_verification(damaged)->digest, seen[damaged].detail);
  // An error is recorded with its reason, so the item's state shows it.
  const auto error = db->last_verification(lost);
  ASSERT_TRUE(error);
  // An error counts as not passed, but differs from a fail by its reason and its empty digest; a
  // fail has a digest and no reason.
  EXPECT_FALSE(error->passed);
  EXPECT_EQ(error->error, seen[lost].detail);
  EXPECT_EQ(error->digest, "");
  EXPECT_EQ(item_state_lines(error, std::nullopt).front(),
            "Last Verified: " + error->verified_at + " ERROR: " + seen[lost].detail);
  EXPECT_FALSE(db->last_verification(damaged)->error);
}

TEST_F(VerifyAllTest, AStopEndsTheRunWithTheReportedItemsRecordedAndNoOthers) {
  std::vector<std::int64_t> listed;
  for (const ListRow& row : db->list_items())
    listed.push_back(row.id);
  // The stop comes once the first item is reported, while others are read.
  CancelSource source;
  std::vector<std::int64_t> reported;
  EXPECT_THROW(engine().verify_all(
                   [&](const ItemVerification& v) {
                     reported.push_back(v.id);
                     source.cancel();
                   },
                   {}, source.token()),
               KestrumCancelled);
  ASSERT_GE(reported.size(), 1u);
  ASSERT_LT(reported.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i]);
    // Reported and recorded must agree item by item: with two reported, listed[0] and listed[1]
    // have a record and the other three have none.
    EXPECT_EQ(i < reported.size(), db->last_verification(listed[i]).has_value());
    if (i < reported.size()) {
      EXPECT_EQ(reported[i], listed[i]);
    }
  }
}

TEST_F(VerifyAllTest, AnItemRemovedWhileItIsReadGetsNoPassAndNoRecord) {
  // The remove commits while the item's bytes are being hashed.
  bool removed = false;
  // Runs inside the progress callback, so the row vanishes after verify_item has begun reading the
  // item. The flag keeps later progress calls from removing it again.
  const auto remove_once = [&](const Progress&) {
    if (!removed)
      removed = db->remove_item(sound_split);
  };
  EXPECT_EQ(failure_of([&] { engine().verify_item(sound_split, remove_once); }),
            "Kestrum item not found: " + std::to_string(sound_split));
  EXPECT_TRUE(removed);
  EXPECT_FALSE(db->last_verification(sound_split));
  sqlite::Connection connection(db->db_path);
  // Counts verification rows whose item is gone; a result written after the remove would show up
  // here as 1.
  sqlite::Statement orphans(connection,
                            "SELECT COUNT(*) FROM kestrum_verifications WHERE kestrum_item_id "
                            "NOT IN (SELECT id FROM kestrum_items)");
  ASSERT_TRUE(orphans.step());
  EXPECT_EQ(orphans.int64_column(0), 0);
}

TEST_F(VerifyAllTest, OutcomesAndTheirOrderDoNotDependOnTheWorkerCount) {
  // The item listed first is a split one, the largest; the missing one listed
  // next fails at once on another worker, so it ends first.
  std::vector<std::int64_t> listed;
  for (const ListRow& row : db->list_items())
    listed.push_back(row.id);
  // These two checks guard the setup: with another list order the test would no longer make a
  // later item finish before an earlier one.
  ASSERT_EQ(listed.front(), damaged_split);
  ASSERT_EQ(listed[1], lost);

  std::vector<std::string> first_lines;
  // Each count once: this machine's may be one of the others.
  for (const unsigned workers : std::set<unsigned>{1u, 2u, 15u, hash_workers()}) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(std::to_string(workers) + " workers, run " + std::to_string(run));
      std::vector<std::int64_t> reported;
      std::vector<std::string> lines;
      // The free function is called here because it takes the worker count. One worker gives the
      // order without any overlap, and 15 is more than there are items.
      const VerifyAllSummary summary = kestrum::verify_all(
          *db, FileOps{},
          [&](const ItemVerification& v) {
            reported.push_back(v.id);
            lines.push_back(verification_line(v));
          },
          {}, {}, workers);
      EXPECT_EQ(reported, listed);
      EXPECT_EQ(verify_all_summary_line(summary), "5 items: 2 PASS, 2 FAIL, 1 ERROR");
      if (first_lines.empty())
        first_lines = lines;
      EXPECT_EQ(lines, first_lines);
    }
  }
}

TEST_F(VerifyAllTest, ProgressRisesOverTheTotalOfAllItems) {
  ASSERT_TRUE(db->remove_item(lost));  // every remaining item is read to its end
  std::int64_t total = 0;
  for (const ListRow& row : db->list_items())
    total += row.file_size;
  std::vector<Progress> reports;
  engine().verify_all({}, [&](const Progress& p) { reports.push_back(p); });

  ASSERT_FALSE(reports.empty());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].phase, Phase::verifying);
    EXPECT_EQ(reports[i].total, total);
    if (i > 0) {
      EXPECT_GE(reports[i].done, reports[i - 1].done);
    }
  }
  EXPECT_EQ(reports.back().done, total);
}

TEST_F(VerifyAllTest, AnEmptyArchivePasses) {
  for (const ListRow& row : db->list_items())
    ASSERT_TRUE(db->remove_item(row.id));
  int calls = 0;
  // With no items nothing has failed, so all_passed holds although the callback is not called.
  const VerifyAllSummary summary = engine().verify_all([&](const ItemVerification&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(summary.all_passed());
  EXPECT_EQ(verify_all_summary_line(summary), "0 items: 0 PASS, 0 FAIL, 0 ERROR");
}

// The sink's own message must come out of verify_all, not be turned into an item's error.
TEST_F(VerifyAllTest, ASinkThatThrowsEndsTheRunWithItsFailure) {
  EXPECT_EQ(failure_of([&] {
              engine().verify_all([](const ItemVerification&) { throw KestrumError("closed"); });
            }),
            "closed");
}

}  // namespace
}  // namespace kestrum::engine_test
