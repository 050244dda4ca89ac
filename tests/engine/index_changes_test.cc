// The index-changed check: a commit by another connection and a replaced
// index file are changes, reads and a file that is not there are not, and
// the check never creates or changes the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

namespace fs = std::filesystem;

class IndexChangesTest : public EngineTest {
 public:
  // The row is committed through the fixture's db, and no image is written for the path it names.
  std::int64_t add(const std::string& name) {
    return db->add_item(ItemPayload(name, root + "/isos/" + name, "direct", 5));
  }
};

TEST_F(IndexChangesTest, CommitsAndAReplacedFileAreChangesReadsAreNot) {
  struct Case {
    std::string name;
    std::function<void(IndexChangesTest&)> act;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing happens", [](IndexChangesTest&) {}, false},
      {"reads only",
       [](IndexChangesTest& t) {
         t.db->list_items();
         t.db->get_item(1);
       },
       false},
      {"an item added by another connection", [](IndexChangesTest& t) { t.add("b.iso"); }, true},
      {"an item removed by another connection",
       [](IndexChangesTest& t) { t.db->remove_item(t.db->list_items().front().id); }, true},
      {"the index file replaced by another",
       [](IndexChangesTest& t) {
         // KestrumDB{other} needs its braces: with parentheses the line would declare a variable
         // named other. The temporary is gone before the rename, which puts a different file at
         // the path while db still has the old one open.
         const std::string other = t.root + "/other.sqlite";
         KestrumDB{other};
         ASSERT_EQ(std::rename(other.c_str(), t.paths->db.c_str()), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case from an empty index, so that a.iso is the only row and the one the removal
    // case takes out.
    fs::remove(paths->db);
    db = std::make_shared<KestrumDB>(paths->db);
    add("a.iso");
    // Watching starts after a.iso is committed, so that commit belongs to the baseline and the
    // first check reports nothing.
    const std::unique_ptr<IndexChanges> changes = engine().watch_changes();
    EXPECT_FALSE(changes->changed());
    c.act(*this);
    EXPECT_EQ(changes->changed(), c.changed);
    // Told once: the next check sees nothing new.
    EXPECT_FALSE(changes->changed());
  }
}

TEST_F(IndexChangesTest, AMissingFileIsWatchedForItsArrivalAndNeverCreated) {
  const std::string path = dir / "elsewhere/kestrum.sqlite";
  // The parent folder is missing here too, so the first check has neither a folder nor a file to
  // look at.
  IndexChanges changes(path);
  EXPECT_FALSE(changes.changed());
  EXPECT_FALSE(fs::exists(path));

  fs::create_directories(dir / "elsewhere");
  KestrumDB{path};
  EXPECT_TRUE(changes.changed());
  EXPECT_FALSE(changes.changed());
  KestrumDB(path).add_item(ItemPayload("a.iso", "/a.iso", "direct", 5));
  EXPECT_TRUE(changes.changed());
}

TEST_F(IndexChangesTest, TheCheckWritesNothingToTheIndexFile) {
  add("a.iso");
  const auto listed_before = tree_snapshot(root);
  {
    // The inner scope destroys the watcher before the second snapshot, so traces left by closing
    // it would show as well.
    const std::unique_ptr<IndexChanges> changes = engine().watch_changes();
    for (int i = 0; i < 3; ++i)
      changes->changed();
  }
  EXPECT_EQ(tree_snapshot(root), listed_before);
}

}  // namespace
}  // namespace kestrum::engine_test
