/*
 * Tests unique_path and unique_dir, which return the given path when it is free and otherwise the
 * first free numbered sibling. A table of cases fills a fresh temporary directory, asks for one
 * name and compares the answer, then confirms that the lookup left the listing as it was. A second
 * test covers lookup errors that must be thrown instead of being read as "free".
 */
#include "archive/free_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "tests/archive/test_files.h"

namespace kestrum {
namespace {

using testing::listing;
using testing::TempDir;
using testing::write_file;

// What to put at a name before the lookup.
struct Entry {
  enum Kind { kFile, kDirectory, kLink } kind;
  std::string name;
  std::string target = {};  // for kLink, relative to the directory
};

struct Case {
  const char* label;
  std::vector<Entry> entries;
  // Both this and `expected` are relative to the case's temporary directory.
  std::string query;
  // Chooses unique_dir over unique_path; the two place the number differently.
  bool as_directory;
  std::string expected;
};

// A failed ASSERT returns from this helper only, so the calling test records the failure and still
// goes on to its lookup.
void make_entry(const TempDir& temp, const Entry& entry) {
  const std::string path = temp / entry.name;
  switch (entry.kind) {
    case Entry::kFile:
      write_file(path, "x");
      break;
    case Entry::kDirectory:
      ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path;
      break;
    case Entry::kLink:
      // symlink() does not look at its target, so dangling links and the l1/l2 loop can be made in
      // any order.
      ASSERT_EQ(::symlink(entry.target.c_str(), path.c_str()), 0) << path;
      break;
  }
}

TEST(ArchiveFreePath, FirstFreeNumberedSibling) {
  const Entry::Kind F = Entry::kFile;
  const Entry::Kind D = Entry::kDirectory;
  const Entry::Kind L = Entry::kLink;
  // For files the number goes before the last dot, so "ubuntu-24.04" splits into "ubuntu-24" and
  // ".04" and gives "ubuntu-24_1.04". A lone leading dot starts no suffix, hence ".iso_1", but
  // "..iso" splits into "." and ".iso" and gives "._1.iso". Directories take the number after the
  // whole name. Links are judged by what they lead to, so a dangling or looping one counts as
  // free.
  const std::vector<Case> cases = {
      {"taken file", {{F, "ubuntu.iso"}}, "ubuntu.iso", false, "ubuntu_1.iso"},
      {"first free number, not one above the highest",
       {{F, "ubuntu.iso"}, {F, "ubuntu_2.iso"}},
       "ubuntu.iso",
       false,
       "ubuntu_1.iso"},
      {"numbers counted up",
       {{F, "ubuntu.iso"}, {F, "ubuntu_1.iso"}},
       "ubuntu.iso",
       false,
       "ubuntu_2.iso"},
      {"existing numbers not parsed", {{F, "x_1.iso"}}, "x_1.iso", false, "x_1_1.iso"},
      {"no suffix", {{F, "README"}}, "README", false, "README_1"},
      {"leading dot only", {{F, ".iso"}}, ".iso", false, ".iso_1"},
      {"two leading dots", {{F, "..iso"}}, "..iso", false, "._1.iso"},
      {"dots in the stem", {{F, "ubuntu-24.04"}}, "ubuntu-24.04", false, "ubuntu-24_1.04"},
      {"free path unchanged beside numbered siblings",
       {{F, "ubuntu_1.iso"}, {F, "ubuntu_2.iso"}},
       "ubuntu.iso",
       false,
       "ubuntu.iso"},
      {"taken by a directory", {{D, "ubuntu.iso"}}, "ubuntu.iso", false, "ubuntu_1.iso"},
      {"link to an existing file is taken",
       {{F, "real"}, {L, "a.iso", "real"}},
       "a.iso",
       false,
       "a_1.iso"},
      {"dangling link is free", {{L, "ubuntu.iso", "missing"}}, "ubuntu.iso", false, "ubuntu.iso"},
      {"dangling link as a candidate is free",
       {{F, "a.iso"}, {L, "a_1.iso", "missing"}},
       "a.iso",
       false,
       "a_1.iso"},
      {"link loop is free", {{L, "l1", "l2"}, {L, "l2", "l1"}}, "l1", false, "l1"},
      {"file on the way is free", {{F, "plain"}}, "plain/inner.iso", false, "plain/inner.iso"},
      {"directory counter after the whole name",
       {{D, "ubuntu-24.04"}},
       "ubuntu-24.04",
       true,
       "ubuntu-24.04_1"},
      {"directory counter counts up", {{D, "x.y"}, {F, "x.y_1"}}, "x.y", true, "x.y_2"},
      {"free directory unchanged", {{D, "x_1"}}, "x", true, "x"},
      {"trailing slash on a taken directory", {{D, "shard"}}, "shard/", true, "shard_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    for (const Entry& entry : c.entries) {
      make_entry(temp, entry);
    }
    // Taken after the entries are made, so that the comparison below shows only what the lookup
    // itself did.
    const std::set<std::string> before = listing(temp.path());
    const std::string query = temp / c.query;
    const std::string result = c.as_directory ? unique_dir(query) : unique_path(query);
    EXPECT_EQ(result, temp / c.expected);
    EXPECT_EQ(listing(temp.path()), before) << "something was created";
  }
}

TEST(ArchiveFreePath, OtherLookupErrorsArePassedOn) {
  TempDir temp;
  // A name longer than any file system allows fails with ENAMETOOLONG, even for root.
  const std::string too_long = temp / std::string(300, 'n');
  // A missing target, a link loop and a file on the way count as free in the table above; this
  // error must not, in either function.
  for (const bool as_directory : {false, true}) {
    try {
      const std::string result = as_directory ? unique_dir(too_long) : unique_path(too_long);
      ADD_FAILURE() << "returned " << result;
    } catch (const KestrumError& error) {
      EXPECT_EQ(std::string(error.what()), system_message(ENAMETOOLONG, too_long));
    }
  }
  // The longest allowed name is taken; its first numbered sibling is too long.
  const std::string longest = temp / std::string(255, 'm');
  // The 255 characters fit, but with "_1" the name has 257, so the error must come from the
  // candidate and name it, not the path that was asked for.
  write_file(longest, "x");
  try {
    const std::string result = unique_dir(longest);
    ADD_FAILURE() << "returned " << result;
  } catch (const KestrumError& error) {
    EXPECT_EQ(std::string(error.what()), system_message(ENAMETOOLONG, longest + "_1"));
  }
}

}  // namespace
}  // namespace kestrum
