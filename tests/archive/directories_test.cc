/*
 * Runs make_directories on real folders in a temporary directory and compares the folders it
 * reports as created, or the error it throws when a file blocks the path.
 */
#include "archive/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "tests/archive/test_files.h"

namespace kestrum {
namespace {

TEST(MakeDirectories, CreatesTheMissingFoldersAndReportsThemOutermostFirst) {
  testing::TempDir temp;
  ASSERT_EQ(::mkdir((temp / "have").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((temp / "have").c_str(), (temp / "link").c_str()), 0);
  struct Case {
    std::string path;
    std::vector<std::string> created;
  };
  // The cases share one directory and run in order: the first makes a and a/b, so the second finds
  // both and expects an empty report. The first path ends in a slash, yet the reported one does
  // not.
  const std::vector<Case> cases = {
      {temp / "have/a/b/", {temp / "have/a", temp / "have/a/b"}},
      {temp / "have/a/b", {}},  // all there now
      {temp / "have", {}},
      // A link to a folder is a folder, whether it ends the path or not.
      {temp / "link", {}},
      {temp / "link/c", {temp / "link/c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_directories(c.path), c.created) << c.path;
    EXPECT_TRUE(testing::is_directory(c.path)) << c.path;
  }
}

TEST(MakeDirectories, AFileInTheWayFailsAsMkdirSaysNamingThePathItTried) {
  testing::TempDir temp;
  ASSERT_EQ(::mkdir((temp / "made").c_str(), 0755), 0);
  testing::write_file(temp / "made/file", "x");
  const std::vector<std::pair<std::string, int>> cases = {
      {temp / "made/file", EEXIST},
      {temp / "made/file/below", ENOTDIR},
  };
  for (const auto& [path, err] : cases) {
    try {
      make_directories(path);
      ADD_FAILURE() << path;
    } catch (const KestrumError& error) {
      // The message must name the whole requested path, even for "file/below", where the obstacle
      // is its parent.
      EXPECT_EQ(std::string(error.what()), std::string(std::strerror(err)) + ": " + path);
    }
  }
}

}  // namespace
}  // namespace kestrum
