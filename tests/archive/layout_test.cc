/*
 * Tests how KestrumPaths derives an archive's paths from its root, and what ensure() creates
 * there. The first tests compare path strings without calling ensure(). The ArchiveLayoutEnsure
 * tests run it in temporary directories and look at the resulting folders, their modes, and the
 * error and leftovers when something is in the way. The helpers fields and directories flatten a
 * layout into arrays for both groups.
 */
#include "archive/layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "tests/archive/test_files.h"

namespace kestrum {
namespace {

using testing::entry_exists;
using testing::is_directory;
using testing::listing;
using testing::TempDir;
using testing::write_file;

// The expected arrays in the tests below list their paths in this order, so a change here must be
// made in each of them.
std::array<std::string, 8> fields(const KestrumPaths& paths) {
  return {paths.base, paths.isos, paths.shards, paths.meta,
          paths.logs, paths.tmp,  paths.db,     paths.log};
}

// Leaves out db and log, which are files that ensure() does not create.
std::array<std::string, 6> directories(const KestrumPaths& paths) {
  return {paths.base, paths.isos, paths.shards, paths.meta, paths.logs, paths.tmp};
}

TEST(ArchiveLayout, FieldsJoinTheRootWithFixedNames) {
  const KestrumPaths paths("/data/q");
  const std::array<std::string, 8> expected = {
      "/data/q",      "/data/q/isos", "/data/q/shards",         "/data/q/meta",
      "/data/q/logs", "/data/q/tmp",  "/data/q/kestrum.sqlite", "/data/q/logs/kestrum.log"};
  EXPECT_EQ(fields(paths), expected);
}

TEST(ArchiveLayout, RootSpellingsWithTheSameNormalFormGiveTheSameLayout) {
  const std::array<std::string, 8> reference = fields(KestrumPaths("/data/q"));
  // Repeated slashes, "." components and a trailing slash vanish from the text: "///data/q//"
  // becomes "/data/q".
  for (const char* root : {"/data/q/", "/data//q", "/data/./q", "/data/q/.", "///data/q//"}) {
    EXPECT_EQ(fields(KestrumPaths(root)), reference) << "root: " << root;
  }
}

// Shortening "/data/q/../r" to "/data/r" would name another place when q is a link, because the
// system follows the link before it applies "..".
TEST(ArchiveLayout, DotDotInTheRootIsKeptEverywhere) {
  const KestrumPaths paths("/data/q/../r");
  const std::array<std::string, 8> expected = {"/data/q/../r",
                                               "/data/q/../r/isos",
                                               "/data/q/../r/shards",
                                               "/data/q/../r/meta",
                                               "/data/q/../r/logs",
                                               "/data/q/../r/tmp",
                                               "/data/q/../r/kestrum.sqlite",
                                               "/data/q/../r/logs/kestrum.log"};
  EXPECT_EQ(fields(paths), expected);
}

TEST(ArchiveLayout, EmptyOrDotRootGivesTheRelativeLayout) {
  // The base becomes "." for an empty root too, but the paths below it carry no "./" in front.
  const std::array<std::string, 8> expected = {
      ".", "isos", "shards", "meta", "logs", "tmp", "kestrum.sqlite", "logs/kestrum.log"};
  for (const char* root : {"", ".", "./", ".//."}) {
    EXPECT_EQ(fields(KestrumPaths(root)), expected) << "root: \"" << root << "\"";
  }
}

TEST(ArchiveLayout, RootOfTheFileSystem) {
  const KestrumPaths paths("/");
  // The root already ends in a slash, so joining must not add a second one: "/isos", not "//isos".
  const std::array<std::string, 8> expected = {
      "/", "/isos", "/shards", "/meta", "/logs", "/tmp", "/kestrum.sqlite", "/logs/kestrum.log"};
  EXPECT_EQ(fields(paths), expected);
}

TEST(ArchiveLayoutEnsure, CreatesAMissingRootWithItsParentsAndAllSubdirectories) {
  TempDir temp;
  const KestrumPaths paths(temp / "a/b/c/root");
  paths.ensure();
  for (const std::string& dir : directories(paths)) {
    EXPECT_TRUE(is_directory(dir)) << dir;
  }
  // Comparing the whole set also catches an extra entry, not just a missing one.
  EXPECT_EQ(listing(paths.base), (std::set<std::string>{"isos", "shards", "meta", "logs", "tmp"}));
  EXPECT_FALSE(entry_exists(paths.db));
  EXPECT_FALSE(entry_exists(paths.log));
}

TEST(ArchiveLayoutEnsure, NewDirectoriesGetAllAccessBitsLessTheUmask) {
  // With umask 027 the mode is 0777 less 027, that is 0750; with umask 0 it stays 0777.
  for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{0, 0777}, {027, 0750}}) {
    TempDir temp;
    const KestrumPaths paths(temp / "parent/root");
    // The umask belongs to the whole process, so it is set only around ensure() and put back
    // before an ASSERT below can leave the test.
    const mode_t saved = ::umask(mask);
    paths.ensure();
    ::umask(saved);
    // The parent is included because folders made on the way to the root must get the same mode as
    // the archive's own.
    for (const std::string& dir : {temp / "parent", paths.base, paths.isos, paths.tmp}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      // The mask 07777 drops the file type bits, which st_mode also holds.
      EXPECT_EQ(st.st_mode & 07777, mode) << dir << " with umask " << std::oct << mask;
    }
  }
}

// ensure on a complete archive, directly or through a link to its root,
// changes nothing: no entry appears or goes, and no directory is touched.
TEST(ArchiveLayoutEnsure, CompleteArchiveIsLeftUnchangedAlsoThroughASymlinkedRoot) {
  TempDir temp;
  const KestrumPaths real(temp / "real");
  real.ensure();
  ASSERT_EQ(::symlink((temp / "real").c_str(), (temp / "link").c_str()), 0);

  // Adding or removing an entry updates its directory's modification time, so the times can reveal
  // a change that the names alone would not. Seconds and nanoseconds are joined into one number: 2
  // s and 5 ns give 2000000005.
  auto snapshot = [&] {
    std::vector<std::pair<std::string, std::int64_t>> state;
    for (const std::string& dir : directories(real)) {
      struct stat st {};
      EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      state.emplace_back(
          dir, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    }
    return std::make_pair(state, listing(temp.path()));
  };
  const auto before = snapshot();

  const KestrumPaths linked(temp / "link");
  EXPECT_NO_THROW(linked.ensure());
  EXPECT_NO_THROW(real.ensure());

  EXPECT_EQ(snapshot(), before);
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it; this shows that the link was not
  // replaced by a folder.
  ASSERT_EQ(::lstat((temp / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The outcome fixes the order of creation: isos and shards come before meta and exist afterwards,
// while logs and tmp come later and are not reached. Logs made beforehand must not change where it
// stops.
TEST(ArchiveLayoutEnsure, FileInPlaceOfASubdirectoryStopsThereNamingIt) {
  struct Case {
    const char* label;
    bool logs_before;
  };
  for (const Case& c : {Case{"fresh root", false}, Case{"logs already there", true}}) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    const KestrumPaths paths(temp / "root");
    ASSERT_EQ(::mkdir(paths.base.c_str(), 0777), 0);
    write_file(paths.meta, "not a directory");
    if (c.logs_before) {
      ASSERT_EQ(::mkdir(paths.logs.c_str(), 0777), 0);
    }
    try {
      paths.ensure();
      ADD_FAILURE() << "ensure succeeded";
    } catch (const KestrumError& error) {
      EXPECT_EQ(std::string(error.what()), system_message(EEXIST, paths.meta));
    }
    EXPECT_TRUE(is_directory(paths.isos));
    EXPECT_TRUE(is_directory(paths.shards));
    EXPECT_FALSE(is_directory(paths.meta));
    // Present only if the test made it, since ensure() stops before logs.
    EXPECT_EQ(is_directory(paths.logs), c.logs_before);
    EXPECT_FALSE(entry_exists(paths.tmp));
  }
}

TEST(ArchiveLayoutEnsure, UnusableRootFailsOnTheRootAndCreatesNothing) {
  struct Case {
    const char* label;
    const char* root;  // under the temporary directory
    int error;
    const char* failed;  // the path the message names
  };
  // mkdir reports EEXIST for a dangling link as well, because the name is taken even though its
  // target is missing. With a file above the root, the message still names the full root, not the
  // file.
  const std::vector<Case> cases = {
      {"root is a file", "file", EEXIST, "file"},
      {"root is a dangling link", "dangling", EEXIST, "dangling"},
      {"a file above the root", "file/sub/root", ENOTDIR, "file/sub/root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    write_file(temp / "file", "x");
    ASSERT_EQ(::symlink("nowhere", (temp / "dangling").c_str()), 0);
    const std::set<std::string> before = listing(temp.path());

    try {
      KestrumPaths(temp / c.root).ensure();
      ADD_FAILURE() << "ensure succeeded";
    } catch (const KestrumError& error) {
      EXPECT_EQ(std::string(error.what()), system_message(c.error, temp / c.failed));
    }
    EXPECT_EQ(listing(temp.path()), before);
    // Would exist if ensure() had followed the dangling link and made its target.
    EXPECT_FALSE(entry_exists(temp / "nowhere"));
  }
}

// Returns to the saved working directory when the test ends, however it ends.
class WorkingDirectoryGuard {
 public:
  // An open descriptor leads back to the directory even if its path changes in the meantime.
  WorkingDirectoryGuard() : _saved(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingDirectoryGuard() {
    // When the open failed there is nothing to return to or close.
    if (_saved >= 0) {
      EXPECT_EQ(::fchdir(_saved), 0);
      ::close(_saved);
    }
  }
  // A copy would close the same descriptor a second time.
  WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
  WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

 private:
  int _saved;
};

TEST(ArchiveLayoutEnsure, EmptyRootCreatesTheSubdirectoriesInTheWorkingDirectory) {
  TempDir temp;
  // Declared after temp and so destroyed first: the process has left the temporary directory
  // before temp's destructor runs.
  WorkingDirectoryGuard guard;
  ASSERT_EQ(::chdir(temp.path().c_str()), 0);

  const KestrumPaths paths("");
  paths.ensure();

  EXPECT_EQ(listing(temp.path()), (std::set<std::string>{"isos", "shards", "meta", "logs", "tmp"}));
  // Uses absolute paths, so the check does not depend on the working directory that ensure()
  // relied on.
  for (const char* dir : {"isos", "shards", "meta", "logs", "tmp"}) {
    EXPECT_TRUE(is_directory(temp / dir)) << dir;
  }
}

}  // namespace
}  // namespace kestrum
