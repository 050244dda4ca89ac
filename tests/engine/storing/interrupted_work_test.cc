#include "engine/storing/interrupted_work.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/path_text.h"
#include "engine/kestrum_archive.h"
#include "tests/engine/managed_archive.h"

namespace kestrum::engine_test {
namespace {

class InterruptedWorkTest : public ManagedArchiveTest {
 public:
  void SetUp() override {
    ManagedArchiveTest::SetUp();
    whole = add_iso("whole.iso", "WHOLE", 4000, 1);
    split = add_iso("split.iso", "SPLIT", SPLIT_PAYLOAD, 2);
  }

  // The files a remove of `id` deletes, and its container.
  std::vector<std::string> files_of(std::int64_t id) {
    const ItemRow row = item(id);
    std::vector<std::string> files;
    for (const PartRow& part : db->get_parts(id))
      files.push_back(part.part_path);
    files.push_back(row.stored_path);
    files.push_back(paths->meta + "/" + row.name + ".sha256");
    return files;
  }
  std::vector<std::string> folders_of(std::int64_t id) {
    if (item(id).storage_mode != "split")
      return {};
    return {parent_path(item(id).stored_path)};
  }

  std::int64_t whole = 0, split = 0;
};

TEST_F(InterruptedWorkTest, ANoteLeftByARemoveDeletesItsFilesOnlyOnceTheItemIsGone) {
  struct Case {
    const char* name;
    bool rows_gone;      // the remove got past the item's rows
    bool live;           // the note's process still holds it
    bool cut_short;      // the note lacks its last line
    bool path_reused;    // another file took the stored file's name since
    bool files_deleted;  // all but that other file
  };
  const Case cases[] = {
      {"killed after the rows", true, false, false, false, true},
      {"killed before the rows", false, false, false, false, false},
      {"still running", true, true, false, false, false},
      {"killed while writing the note", true, false, true, false, false},
      {"a name taken again since", true, false, false, true, true},
  };
  std::uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool whole_item : {true, false}) {
      const std::int64_t id = whole_item ? add_iso("w.iso", "W", 3000, ++seed)
                                         : add_iso("s.iso", "S", SPLIT_PAYLOAD, ++seed);
      const std::vector<std::string> files = files_of(id);
      const std::vector<std::string> folders = folders_of(id);
      const std::string stored = item(id).stored_path;
      std::optional<RemovalNote> note(std::in_place, paths->tmp, id, files, folders, FileOps());
      std::vector<std::string> notes = files_in(paths->tmp);
      ASSERT_EQ(notes.size(), 1u);
      if (c.cut_short) {
        const std::string path = paths->tmp + "/" + notes[0];
        const std::string text = read_file(path);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(text.size() - 1)), 0);
      }
      if (c.path_reused) {
        ASSERT_EQ(::unlink(stored.c_str()), 0);
        write_file(stored, "someone else's");
      }
      if (c.rows_gone) {
        ASSERT_TRUE(db->remove_item(id));
      }
      if (!c.live)
        note.reset();  // the lock goes with the process

      clear_interrupted_work(*paths, *db);

      for (const std::string& file : files) {
        const bool replaced = c.path_reused && file == stored;
        EXPECT_EQ(exists(file), !c.files_deleted || replaced) << file;
      }
      // A folder that still holds the other file stays.
      for (const std::string& folder : folders)
        EXPECT_EQ(exists(folder), !c.files_deleted || c.path_reused) << folder;
      EXPECT_EQ(files_in(paths->tmp).size(), c.live ? 1u : 0u);
      EXPECT_TRUE(exists(item(whole).stored_path)) << "other items stay";
      EXPECT_TRUE(exists(item(split).stored_path)) << "other items stay";
      note.reset();
      clear_interrupted_work(*paths, *db);
      // Clean up what the case left for the next one.
      if (db->get_item(id))
        db->remove_item(id);
      for (const std::string& file : files)
        ::unlink(file.c_str());
      for (const std::string& folder : folders)
        ::rmdir(folder.c_str());
    }
  }
}

TEST_F(InterruptedWorkTest, AContainerWithoutAManifestGoesOnlyWhenNoProcessOrItemHoldsIt) {
  // A split killed part-way: a part and no manifest, its lock gone.
  std::string killed;
  {
    const UniqueFd lock = claim_locked_container(paths->shards, "killed", killed);
    write_file(killed + "/killed.part001", "half a part");
  }
  std::string live;
  const UniqueFd live_lock = claim_locked_container(paths->shards, "live", live);
  write_file(live + "/live.part001", "being written");
  // An item whose manifest has gone missing keeps its parts.
  const std::string damaged = parent_path(item(split).stored_path);
  ASSERT_EQ(::unlink(item(split).stored_path.c_str()), 0);
  // A complete container that no item names is for recover, not a leftover.
  const std::int64_t unlisted = add_iso("unlisted.iso", "U", SPLIT_PAYLOAD, 3);
  const std::string complete = parent_path(item(unlisted).stored_path);
  ASSERT_TRUE(db->remove_item(unlisted));

  clear_interrupted_work(*paths, *db);

  EXPECT_FALSE(exists(killed));
  EXPECT_TRUE(exists(live + "/live.part001"));
  EXPECT_TRUE(exists(damaged + "/" + db->get_parts(split)[0].part_name));
  EXPECT_TRUE(exists(complete + "/unlisted.manifest.txt"));
  EXPECT_EQ(files_in(paths->shards), (std::vector<std::string>{"live", "split", "unlisted"}));
}

TEST_F(InterruptedWorkTest, OpeningTheArchiveToWriteFinishesWhatWasLeft) {
  std::string killed;
  { const UniqueFd lock = claim_locked_container(paths->shards, "killed", killed); }
  const std::vector<std::string> files = files_of(whole);
  { const RemovalNote note(paths->tmp, whole, files, {}, FileOps()); }
  ASSERT_TRUE(db->remove_item(whole));

  // Only reading leaves everything as it is.
  KestrumArchive::open(root, ArchiveUse::read_only, [](const KestrumPaths&) { return Logger(); });
  EXPECT_TRUE(exists(killed));
  EXPECT_TRUE(exists(files[0]));

  KestrumArchive::open(root, ArchiveUse::create, [](const KestrumPaths&) { return Logger(); });
  EXPECT_FALSE(exists(killed));
  for (const std::string& file : files)
    EXPECT_FALSE(exists(file)) << file;
  EXPECT_TRUE(files_in(paths->tmp).empty());
  EXPECT_EQ(files_in(paths->isos), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrum::engine_test
