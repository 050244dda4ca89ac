// The index's lookups use the indexes made for them, also in an index file
// made before those indexes existed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/kestrum_db.h"
#include "tests/index/raw_db.h"

namespace kestrum {
namespace {

using testing::RawDb;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// The lookups as KestrumDB runs them, with the index each must use.
struct PlannedQuery {
  const char* sql;
  const char* index;
};

const PlannedQuery kQueries[] = {
    {"SELECT id, name, storage_mode, category, file_size, sha256, stored_path, source_url, "
     "updated_at FROM kestrum_items ORDER BY updated_at DESC, id DESC",
     "kestrum_items_list_order"},
    {"SELECT part_name, part_path, part_size FROM kestrum_parts "
     "WHERE kestrum_item_id = 1 ORDER BY id ASC",
     "kestrum_parts_item"},
    // A page of `list --json` after the one before it, and that page's parts:
    // the page's items are the later part of the last one's time and the times
    // before it, two ranges of the list order, never a scan from its start.
    {"WITH page(id, updated_at) AS MATERIALIZED (SELECT id, updated_at FROM kestrum_items "
     "WHERE updated_at = '2026-01-01T00:00:00Z' AND id < 5 UNION ALL SELECT id, updated_at "
     "FROM kestrum_items WHERE updated_at < '2026-01-01T00:00:00Z' ORDER BY 2 DESC, 1 DESC "
     "LIMIT 1000) SELECT i.id, i.name, i.updated_at, v.id, v.verified_at, p.kestrum_item_id, "
     "p.checksum FROM page JOIN kestrum_items i ON i.id = page.id LEFT JOIN "
     "kestrum_verifications v ON v.id = (SELECT id FROM kestrum_verifications WHERE "
     "kestrum_item_id = i.id ORDER BY verified_at DESC, id DESC LIMIT 1) LEFT JOIN "
     "kestrum_provenance p ON p.kestrum_item_id = i.id",
     "kestrum_items_list_order (updated_at=? AND id<?)"},
    {"WITH page(id, updated_at) AS MATERIALIZED (SELECT id, updated_at FROM kestrum_items "
     "WHERE updated_at = '2026-01-01T00:00:00Z' AND id < 5 UNION ALL SELECT id, updated_at "
     "FROM kestrum_items WHERE updated_at < '2026-01-01T00:00:00Z' ORDER BY 2 DESC, 1 DESC "
     "LIMIT 1000) SELECT kestrum_item_id, part_name, part_path, part_size FROM kestrum_parts "
     "WHERE kestrum_item_id IN (SELECT id FROM page) ORDER BY kestrum_item_id, id",
     "kestrum_parts_item"},
    {"SELECT verified_at, result, digest FROM kestrum_verifications "
     "WHERE kestrum_item_id = 1 ORDER BY verified_at DESC, id DESC LIMIT 1",
     "kestrum_verifications_item"},
    {"SELECT device, model, serial, size, started_at, finished_at, result, message "
     "FROM kestrum_writes WHERE kestrum_item_id = 1 ORDER BY started_at DESC, id DESC LIMIT 1",
     "kestrum_writes_item"},
    {"SELECT id, firmware, accelerator, started_at, stopped_at, result, message "
     "FROM kestrum_boots WHERE kestrum_item_id = 1 ORDER BY started_at DESC, id DESC LIMIT 1",
     "kestrum_boots_item"},
    {"SELECT device, model, serial, size, checked_at, result, bytes_read FROM kestrum_checks "
     "WHERE kestrum_item_id = 1 ORDER BY checked_at DESC, id DESC LIMIT 1",
     "kestrum_checks_item"},
    {"SELECT p.medium_id, p.kestrum_item_id, p.path, p.written_at, p.verified_at, p.result, "
     "m.name FROM kestrum_placements p JOIN kestrum_media m ON m.id = p.medium_id "
     "WHERE p.kestrum_item_id = 1",
     "kestrum_placements_item"},
};

const char* const kIndexNames =
    "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'kestrum%' ORDER BY name";

// The detail column of the query's plan, one step a line.
std::string plan_of(RawDb& raw, const std::string& sql) {
  std::string plan;
  for (const auto& row : raw.rows("EXPLAIN QUERY PLAN " + sql))
    plan += row.back() + "\n";
  return plan;
}

// An index file as one made before the indexes existed: the tables with rows,
// no index of ours.
void drop_indexes(const std::string& path) {
  RawDb raw(path);
  for (const auto& row : raw.rows(kIndexNames))
    raw.exec("DROP INDEX " + row.at(0));
}

TEST(QueryPlanTest, OlderIndexGainsTheIndexesOnOpenAndKeepsItsRows) {
  TempDir dir;
  const std::string path = dir.file("kestrum.sqlite");
  std::int64_t id = 0;
  {
    const KestrumDB db(path);
    id = db.add_item_with_parts(
        ItemPayload("a.iso", "/x/a.manifest.txt", "split", 30),
        {{"a.iso.part001", "/x/a.iso.part001", 20}, {"a.iso.part002", "/x/a.iso.part002", 10}});
    db.record_verification(id, VerificationResult::pass, std::string(64, 'b'));
  }
  drop_indexes(path);
  ASSERT_EQ(RawDb(path).rows(kIndexNames), Rows{});

  const KestrumDB reopened(path);
  EXPECT_EQ(RawDb(path).rows(kIndexNames), (Rows{{"kestrum_boots_item"},
                                                 {"kestrum_checks_item"},
                                                 {"kestrum_identity_os"},
                                                 {"kestrum_items_list_order"},
                                                 {"kestrum_parts_item"},
                                                 {"kestrum_placements_item"},
                                                 {"kestrum_verifications_item"},
                                                 {"kestrum_watch_items_item"},
                                                 {"kestrum_writes_item"}}));
  ASSERT_EQ(reopened.list_items().size(), 1u);
  EXPECT_EQ(reopened.get_parts(id).size(), 2u);
  EXPECT_TRUE(reopened.last_verification(id).has_value());
}

TEST(QueryPlanTest, LookupsUseTheirIndexWithoutSortingOrScanning) {
  TempDir dir;
  const std::string path = dir.file("kestrum.sqlite");
  const KestrumDB db(path);
  RawDb raw(path);
  for (const PlannedQuery& query : kQueries) {
    const std::string plan = plan_of(raw, query.sql);
    SCOPED_TRACE(query.sql);
    EXPECT_NE(plan.find(std::string("INDEX ") + query.index), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

TEST(QueryPlanTest, WithoutTheIndexesTheListIsSorted) {
  // The check above tells apart a plan that sorts from one that does not.
  TempDir dir;
  const std::string path = dir.file("kestrum.sqlite");
  { const KestrumDB db(path); }
  drop_indexes(path);
  RawDb raw(path);
  const std::string plan = plan_of(raw, kQueries[0].sql);
  EXPECT_NE(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
}  // namespace kestrum
