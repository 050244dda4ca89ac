// Comparing an archive's folders with its index: what is found unaccounted
// for, and that looking changes nothing.
#include "engine/archive_check.h"

#include "archive/errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

class ArchiveCheckTest : public EngineTest {
 protected:
  // Two whole items (one of a name stored twice) and one split item.
  void SetUp() override {
    EngineTest::SetUp();
    KestrumEngine store = engine(3 * MiB);
    whole = store.ingest_file(source("alpha.iso", pattern_bytes(MiB, 1)));
    again = store.ingest_file(source("alpha.iso", pattern_bytes(MiB, 1)));
    split = store.ingest_file(source("big.iso", pattern_bytes(3 * MiB + 5, 2)), std::nullopt, 1);
  }

  std::vector<std::string> findings() {
    std::vector<std::string> lines;
    for (const Unaccounted& finding : check_archive(*paths, *db))
      lines.push_back(describe(finding));
    return lines;
  }

  std::int64_t whole = 0;
  std::int64_t again = 0;
  std::int64_t split = 0;
};

TEST_F(ArchiveCheckTest, ACleanArchiveIsAllAccountedForAndLookingChangesNothing) {
  // Leftovers in tmp and the log are no concern of the check.
  write_file(paths->tmp + "/leftover.iso", "x");
  const auto before = tree_snapshot(root);
  EXPECT_EQ(findings(), std::vector<std::string>{});
  EXPECT_EQ(tree_snapshot(root), before);

  // Reached through a link and by a relative root, the same files match.
  ASSERT_EQ(::symlink(root.c_str(), (dir / "link").c_str()), 0);
  const KestrumPaths linked(dir / "link");
  EXPECT_TRUE(check_archive(linked, *db).empty());
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const KestrumPaths relative("root");
  const auto relative_findings = check_archive(relative, *db);
  std::filesystem::current_path(here);
  EXPECT_TRUE(relative_findings.empty());
}

TEST_F(ArchiveCheckTest, EachKindOfDamageIsListedOnce) {
  write_file(paths->isos + "/stray.iso", "stray");
  ASSERT_EQ(::mkdir((paths->shards + "/lost").c_str(), 0755), 0);
  write_file(paths->shards + "/lost/lost.part001", "p");
  std::string ghost_line(64, 'e');
  ghost_line += "  ghost.iso\n";
  write_file(paths->meta + "/ghost.iso.sha256", ghost_line);
  // A checksum line that looks right but names a digest no item has.
  std::string wrong_digest_line(64, 'f');
  wrong_digest_line += "  alpha.iso\n";
  write_file(paths->meta + "/alpha.iso_9.sha256", wrong_digest_line);
  const std::string lost_whole = item(again).stored_path;
  ASSERT_EQ(::unlink(lost_whole.c_str()), 0);
  const std::string lost_part = db->get_parts(split)[1].part_path;
  ASSERT_EQ(::unlink(lost_part.c_str()), 0);

  const auto before = tree_snapshot(root);
  // Each expected line as the message text and its path.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Unlisted file in isos: ", paths->isos + "/stray.iso"},
      {"Unlisted container in shards: ", paths->shards + "/lost"},
      {"Checksum file without an item: ", paths->meta + "/alpha.iso_9.sha256"},
      {"Checksum file without an item: ", paths->meta + "/ghost.iso.sha256"},
      {"Missing stored file of item " + std::to_string(again) + ": ", lost_whole},
      {"Missing stored file of item " + std::to_string(split) + ": ", lost_part},
  };
  std::vector<std::string> lines;
  for (const auto& [text, path] : expected)
    lines.push_back(text + path);
  EXPECT_EQ(findings(), lines);
  EXPECT_EQ(tree_snapshot(root), before);
}

TEST_F(ArchiveCheckTest, EachItemAccountsForOneChecksumFileOfItsNameAndDigest) {
  // Three files carry the line of the two items named alpha.iso: one is left over.
  const std::string line = read_file(paths->meta + "/alpha.iso.sha256");
  write_file(paths->meta + "/alpha.iso_2.sha256", line);
  const auto found = check_archive(*paths, *db);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, Unaccounted::Kind::orphan_checksum);
  EXPECT_EQ(found[0].path, paths->meta + "/alpha.iso_2.sha256");
}

TEST_F(ArchiveCheckTest, MissingFoldersCountAsEmptyAndAnUnreadableOneFails) {
  std::filesystem::remove_all(paths->isos);
  std::filesystem::remove_all(paths->meta);
  const auto found = check_archive(*paths, *db);
  // The whole items' files are gone with isos; their checksum files with meta.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, Unaccounted::Kind::missing_file);
  EXPECT_EQ(found[1].kind, Unaccounted::Kind::missing_file);

  // A file where the shards folder must be cannot be listed.
  std::filesystem::remove_all(paths->shards);
  write_file(paths->shards, "not a folder");
  EXPECT_THROW(check_archive(*paths, *db), KestrumError);
}

}  // namespace
}  // namespace kestrum::engine_test
