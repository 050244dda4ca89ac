#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/managed_archive.h"

namespace kestrum::engine_test {
namespace {

class DuplicateNoticeTest : public ManagedArchiveTest {};

TEST_F(DuplicateNoticeTest, AnIngestOfKnownContentIsStoredAndNamesTheFirstItem) {
  const std::int64_t first = add_iso("first.iso", "ONE", 3000, 1);
  add_iso("second.iso", "ONE", 3000, 1);
  const std::int64_t split = add_iso("big.iso", "BIG", SPLIT_PAYLOAD, 2);
  messages.clear();

  const std::int64_t third = add_iso("third.iso", "ONE", 3000, 1);
  const std::int64_t big_again = add_iso("big-again.iso", "BIG", SPLIT_PAYLOAD, 2);

  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Ingesting third.iso (38.93 KB)",
                          "Stored third.iso as direct",
                          "Same content as item " + std::to_string(first) + " (first.iso)",
                          "Ingesting big-again.iso (2.04 MB)",
                          "Stored big-again.iso as split",
                          "Same content as item " + std::to_string(split) + " (big.iso)",
                      }));
  EXPECT_TRUE(engine().verify_item(third).match);
  EXPECT_TRUE(engine().verify_item(big_again).match);
}

TEST_F(DuplicateNoticeTest, NewContentGetsNoNotice) {
  add_iso("first.iso", "ONE", 3000, 1);
  messages.clear();
  add_iso("first.iso", "ONE", 3001, 1);
  EXPECT_EQ(messages.size(), 2u);
}

}  // namespace
}  // namespace kestrum::engine_test
