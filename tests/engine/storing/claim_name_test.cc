/*
 * Checks how a free name is chosen in a folder and how abandoned staging files are told from live
 * ones. Candidates are numbered upwards from the plain name until one is held by nothing, for
 * files and folders alike. A staging file counts as live while its process holds a lock on it, so
 * the cleanup tests combine real staging objects with files planted under similar names.
 */
#include "engine/storing/claim_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "engine/storing/staging_file.h"
#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

TEST(NumberedName, FollowsTheFreeNameRule) {
  struct Case {
    std::string name;
    std::uint64_t n;
    Numbering numbering;
    std::string expected;
  };
  // Number 0 leaves the name alone. before_suffix inserts at the last dot, so "a.b.ISO" with 12
  // becomes "a.b_12.ISO"; a dot that starts the name begins no suffix, hence ".iso_1". after_name
  // ignores dots.
  const std::vector<Case> cases = {
      {"x.iso", 0, Numbering::before_suffix, "x.iso"},
      {"x.iso", 1, Numbering::before_suffix, "x_1.iso"},
      {"a.b.ISO", 12, Numbering::before_suffix, "a.b_12.ISO"},
      {"x.iso.sha256", 2, Numbering::before_suffix, "x.iso_2.sha256"},
      {".iso", 1, Numbering::before_suffix, ".iso_1"},
      {"disc", 3, Numbering::after_name, "disc_3"},
      {"a.b", 1, Numbering::after_name, "a.b_1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(numbered_name(c.name, c.n, c.numbering), c.expected) << c.name << " " << c.n;
}

TEST(ClaimName, TakesTheFirstNameThatNothingHoldsAndReplacesNothing) {
  TempDir dir;
  const std::string to = dir / "to";
  ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
  write_file(to + "/x.iso", "earlier");
  // A dangling link holds its name as much as a file does.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (to + "/x_1.iso").c_str()), 0);
  write_file(dir / "new", "new");
  const UniqueFd from_dir = open_directory(dir.path());
  const UniqueFd to_dir = open_directory(to);

  // x.iso is a file and x_1.iso a link, so the third candidate, x_2.iso, is taken. The result is
  // the bare name, whereas make_free_directory returns the full path.
  const auto taken = rename_to_free_name(from_dir.get(), "new", to_dir.get(), to, "x.iso",
                                         Numbering::before_suffix, FileOps());

  EXPECT_EQ(taken, "x_2.iso");
  EXPECT_EQ(read_file(to + "/x.iso"), "earlier");
  EXPECT_EQ(read_file(to + "/x_2.iso"), "new");
  EXPECT_FALSE(exists(dir / "new"));
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(exists(dir / "nowhere"));

  ASSERT_EQ(::mkdir((dir / "c").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "c_1").c_str(), 0755), 0);
  EXPECT_EQ(make_free_directory(dir.path(), "c"), dir / "c_2");
  EXPECT_EQ(make_free_directory(dir.path(), "d"), dir / "d");
}

TEST(RemoveStaleStaging, RemovesOnlyStagingFilesThatNoProcessHolds) {
  TempDir dir;
  const FileOps ops;  // outlives the staging files, which keep it
  // Held in an optional so that the test can end its life at a chosen point, after the cleanup has
  // run.
  std::optional<StagingFile> live;
  live.emplace(dir.path(), "x.iso", dir / "x.iso", 0600, ops);
  { StagingFile dropped(dir.path(), "x.iso", dir / "x.iso", 0600, ops); }
  EXPECT_EQ(listing(dir.path()).size(), 1u) << "a dropped staging file is removed at once";
  // What a killed process leaves: the same kind of name, no lock.
  write_file(dir / ".x.iso.staging-0123456789abcdef", "left");
  write_file(dir / ".y.iso.staging-fedcba9876543210", "left");
  // Files of the user with names close to it stay.
  write_file(dir / "x.iso", "user");
  // Too few digits after the dash; the next name has enough but lacks the leading dot.
  write_file(dir / ".x.iso.staging-0123", "user");
  write_file(dir / "x.iso.staging-0123456789abcdef", "user");
  // This name fits in full, so only the file type spares it. Opening a FIFO for plain reading
  // would also block until a writer came.
  ASSERT_EQ(::mkfifo((dir / ".z.iso.staging-00000000000000aa").c_str(), 0644), 0);
  const std::set<std::string> kept = {"x.iso", ".x.iso.staging-0123",
                                      "x.iso.staging-0123456789abcdef",
                                      ".z.iso.staging-00000000000000aa"};

  remove_stale_staging(dir.path(), "y.iso");
  EXPECT_FALSE(exists(dir / ".y.iso.staging-fedcba9876543210"));
  EXPECT_TRUE(exists(dir / ".x.iso.staging-0123456789abcdef")) << "made for another name";

  remove_stale_staging(dir.path());
  std::set<std::string> left = listing(dir.path());
  // The four kept names and the live file, whose generated name the test cannot know. Erasing the
  // known names leaves it alone in the set.
  EXPECT_EQ(left.size(), kept.size() + 1);
  for (const std::string& name : kept)
    EXPECT_TRUE(left.erase(name)) << name;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.begin()->starts_with(".x.iso.staging-")) << "the live file stays";
  live.reset();
  EXPECT_EQ(listing(dir.path()), kept);
}

}  // namespace
}  // namespace kestrum::engine_test
