// Comparing an archive's folders with its index: what is found unaccounted
// for, and that looking changes nothing.
#include "engine/upkeep/archive_check.h"

#include "archive/errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>
#include <filesystem>
#include <functional>

#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

void sqlite_exec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class ArchiveCheckTest : public EngineTest {
 protected:
  // Two whole items (one of a name stored twice) and one split item.
  void SetUp() override {
    EngineTest::SetUp();
    KestrumArchive store = engine(3 * MiB);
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
  // A stored image cut short, a part grown by a byte, a checksum file gone.
  const std::string short_whole = item(whole).stored_path;
  ASSERT_EQ(::truncate(short_whole.c_str(), 10), 0);
  const std::string long_part = db->get_parts(split)[0].part_path;
  ASSERT_EQ(::truncate(long_part.c_str(), MiB + 1), 0);
  const std::string lost_checksum = paths->meta + "/big.iso.sha256";
  ASSERT_EQ(::unlink(lost_checksum.c_str()), 0);

  const auto before = tree_snapshot(root);
  // Each expected line as the message text and its path.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Unlisted file in isos: ", paths->isos + "/stray.iso"},
      {"Unlisted container in shards: ", paths->shards + "/lost"},
      {"Checksum file without an item: ", paths->meta + "/alpha.iso_9.sha256"},
      {"Checksum file without an item: ", paths->meta + "/ghost.iso.sha256"},
      {"Missing stored file of item " + std::to_string(again) + ": ", lost_whole},
      {"Missing stored file of item " + std::to_string(split) + ": ", lost_part},
      {"Wrong size of stored file of item " + std::to_string(whole) + " (10 bytes, " +
           std::to_string(MiB) + " recorded): ",
       short_whole},
      {"Wrong size of stored file of item " + std::to_string(split) + " (" +
           std::to_string(MiB + 1) + " bytes, " + std::to_string(MiB) + " recorded): ",
       long_part},
      {"Missing checksum file of item " + std::to_string(split) + ": ", lost_checksum},
  };
  std::vector<std::string> lines;
  for (const auto& [text, path] : expected)
    lines.push_back(text + path);
  EXPECT_EQ(findings(), lines);
  EXPECT_EQ(tree_snapshot(root), before);
}

TEST_F(ArchiveCheckTest, EachItemAccountsForOneChecksumFileOfItsNameAndDigest) {
  // Three files carry the line of the two items named alpha.iso: one is left
  // over, whether the index records which file is whose or (an archive from
  // before it did) not.
  const std::string line = read_file(paths->meta + "/alpha.iso.sha256");
  write_file(paths->meta + "/alpha.iso_2.sha256", line);
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    if (!recorded)
      sqlite_exec(db->db_path, "DELETE FROM kestrum_checksum_files");
    const auto found = check_archive(*paths, *db);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, Unaccounted::Kind::orphan_checksum);
    EXPECT_EQ(found[0].path, paths->meta + "/alpha.iso_2.sha256");
  }
}

// What is planted in or around the split item's container, and the one line
// that the check must give for it.
TEST_F(ArchiveCheckTest, StraysInAContainerAndFilesThatAreNotRegularAreNamed) {
  const std::string manifest = item(split).stored_path;
  const std::string container = manifest.substr(0, manifest.rfind('/'));
  const std::string part = db->get_parts(split).at(1).part_path;
  const std::string image = item(whole).stored_path;
  const std::string away = dir / "away";
  const std::string split_id = std::to_string(split);
  struct Case {
    std::string label;
    std::function<void()> plant;
    std::string line;
  };
  const auto replaced_by = [&](const std::string& path, std::function<void()> put) {
    return [&away, path, put] {
      ASSERT_EQ(::rename(path.c_str(), away.c_str()), 0);
      put();
    };
  };
  const std::vector<Case> cases = {
      {"a file beside the parts", [&] { write_file(container + "/notes.txt", "n"); },
       "Unlisted file in a container: " + container + "/notes.txt"},
      {"a folder beside the parts",
       [&] { ASSERT_EQ(::mkdir((container + "/sub").c_str(), 0755), 0); },
       "Unlisted file in a container: " + container + "/sub"},
      {"a link to the container in shards",
       [&] { ASSERT_EQ(::symlink(container.c_str(), (paths->shards + "/alias").c_str()), 0); },
       "Unlisted container in shards: " + paths->shards + "/alias"},
      {"a link in place of a part",
       replaced_by(part, [&] { ASSERT_EQ(::symlink(away.c_str(), part.c_str()), 0); }),
       "Not a regular file of item " + split_id + ": " + part},
      {"a FIFO in place of the manifest",
       replaced_by(manifest, [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0); }),
       "Not a regular file of item " + split_id + ": " + manifest},
      {"a folder in place of a part",
       replaced_by(part, [&] { ASSERT_EQ(::mkdir(part.c_str(), 0755), 0); }),
       "Not a regular file of item " + split_id + ": " + part},
      {"a link in place of a whole image",
       replaced_by(image, [&] { ASSERT_EQ(::symlink(away.c_str(), image.c_str()), 0); }),
       "Not a regular file of item " + std::to_string(whole) + ": " + image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.plant();
    EXPECT_EQ(findings(), std::vector<std::string>{c.line});
    // Put everything back as it was.
    for (const std::string& planted :
         {container + "/notes.txt", container + "/sub", paths->shards + "/alias"})
      std::filesystem::remove(planted);
    if (std::filesystem::exists(away)) {
      for (const std::string& path : {part, manifest, image}) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
          std::filesystem::remove(path);
          ASSERT_EQ(::rename(away.c_str(), path.c_str()), 0);
        }
      }
    }
    ASSERT_EQ(findings(), std::vector<std::string>{});
  }
}

TEST_F(ArchiveCheckTest, MissingFoldersCountAsEmptyAndAnUnreadableOneFails) {
  std::filesystem::remove_all(paths->isos);
  std::filesystem::remove_all(paths->meta);
  const auto found = check_archive(*paths, *db);
  // The whole items' files are gone with isos; every checksum file with meta.
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].kind, Unaccounted::Kind::missing_file);
  EXPECT_EQ(found[1].kind, Unaccounted::Kind::missing_file);
  for (std::size_t i = 2; i < found.size(); ++i)
    EXPECT_EQ(found[i].kind, Unaccounted::Kind::missing_checksum);

  // A file where the shards folder must be cannot be listed.
  std::filesystem::remove_all(paths->shards);
  write_file(paths->shards, "not a folder");
  EXPECT_THROW(check_archive(*paths, *db), KestrumError);
}

}  // namespace
}  // namespace kestrum::engine_test
