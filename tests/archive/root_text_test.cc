/*
 * Checks how the text of an archive root becomes a path: where the home directory comes from, how
 * a leading "~" is replaced, and how a relative text is made absolute. The fixture points HOME at
 * a temporary directory, so expected results can be built from home(). Tests that need another
 * HOME overwrite it and leave the repair to TearDown. HOME and the working folder belong to the
 * whole process, so these tests must not run on parallel threads.
 */
#include "archive/root_text.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "tests/archive/test_files.h"

namespace kestrum {
namespace {

// Sets HOME for one test and puts the old value back afterwards.
class ArchiveRootText : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied into _saved because the setenv below may invalidate the pointer from
    // getenv.
    if (const char* home = std::getenv("HOME")) {
      _saved = home;
    }
    ::setenv("HOME", _home.path().c_str(), 1);
  }
  void TearDown() override {
    // A HOME that was missing at the start is removed again, since unset and empty are different
    // states of the environment.
    if (_saved) {
      ::setenv("HOME", _saved->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const std::string& home() const { return _home.path(); }

 private:
  testing::TempDir _home;
  std::optional<std::string> _saved;
};

// Gives "" when the user has no entry or no home. Returning a std::string copies the text, as
// getpwuid may overwrite its entry on the next call.
std::string database_home(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST_F(ArchiveRootText, HomeComesFromTheEnvironmentElseThePasswordDatabase) {
  EXPECT_EQ(home_directory(), home());
  EXPECT_EQ(default_root_text(), home() + "/Quillfen");

  const std::string from_database = database_home(::getuid());
  ASSERT_FALSE(from_database.empty()) << "the running user has no password entry";
  ::setenv("HOME", "", 1);
  // An empty HOME counts as a missing one: both fall back to the password entry of the real user
  // id.
  EXPECT_EQ(home_directory(), from_database);
  ::unsetenv("HOME");
  EXPECT_EQ(home_directory(), from_database);
}

TEST_F(ArchiveRootText, DefaultRootIsJoinedAsPathText) {
  // The default root is normalized, so "/home//u" loses its double slash here, whereas
  // expand_root_text keeps the rest of the text as typed.
  for (const auto& [env, expected] :
       std::vector<std::pair<std::string, std::string>>{{"/", "/Quillfen"},
                                                        {"/home/u/", "/home/u/Quillfen"},
                                                        {"/home//u", "/home/u/Quillfen"}}) {
    ::setenv("HOME", env.c_str(), 1);
    EXPECT_EQ(default_root_text(), expected) << "HOME=" << env;
  }
}

TEST_F(ArchiveRootText, ExpandsOnlyAFirstComponentTilde) {
  const passwd* root_entry = ::getpwnam("root");
  ASSERT_NE(root_entry, nullptr);
  // Copied before the expansions below, because another password lookup may reuse the storage
  // behind root_entry.
  const std::string root_home = root_entry->pw_dir;

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", home()},
      {"~/", home() + "/"},
      {"~/isos/", home() + "/isos/"},
      {"~//x", home() + "//x"},
      {"~root", root_home},
      {"~root/x", root_home + "/x"},
      // Everything else stays as typed, blanks included.
      {"a~/b", "a~/b"},
      {" ~/x", " ~/x"},
      {"/x/~/y", "/x/~/y"},
      {"./~", "./~"},
      {"", ""},
      {"  ", "  "},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(expand_root_text(text), expected) << "text: \"" << text << "\"";
  }
}

// "/" followed by "/x" would give "//x", which the path helpers keep as a different root. The bare
// "~" must still give "/" and not an empty text.
TEST_F(ArchiveRootText, HomeEndingInSlashMakesNoDoubleSlash) {
  ::setenv("HOME", "/", 1);
  EXPECT_EQ(expand_root_text("~/x"), "/x");
  EXPECT_EQ(expand_root_text("~"), "/");
  ::setenv("HOME", (home() + "/").c_str(), 1);
  EXPECT_EQ(expand_root_text("~/x"), home() + "/x");
}

TEST_F(ArchiveRootText, UnknownUserIsRefusedNamingIt) {
  // The user name is everything between "~" and the first slash, so "~ /x" asks for a user named
  // by one blank and the message ends in that blank.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"~nosuchuser123/x", "No home directory for ~nosuchuser123"},
           {"~nosuchuser123", "No home directory for ~nosuchuser123"},
           {"~ /x", "No home directory for ~ "}}) {
    try {
      const std::string result = expand_root_text(text);
      ADD_FAILURE() << "\"" << text << "\" expanded to " << result;
    } catch (const KestrumError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// The window and kestrum take a typed root through this one helper: a
// relative text is taken from the working folder, "~" expanded first.
TEST_F(ArchiveRootText, AbsoluteRootTextJoinsARelativeTextOntoTheWorkingFolder) {
  testing::TempDir work;
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  // Read back instead of taken from work.path(), because the system reports the folder with
  // symbolic links resolved and the two texts may differ.
  const std::string here = std::filesystem::current_path().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"archive", here + "/archive"}, {"./a//b/", here + "/a/b"},
      {"../up", here + "/../up"},     {"", here},
      {"~/x", home() + "/x"},         {"/abs//root/", "/abs/root"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(absolute_root_text(text), expected) << "\"" << text << "\"";
  // Later tests in this process would otherwise inherit the temporary folder. The checks above are
  // EXPECTs, so a failed comparison still reaches this line.
  std::filesystem::current_path(saved);
}

}  // namespace
}  // namespace kestrum
