/*
 * Tables of inputs and exact results pin down the path helpers, which are judged here on text
 * alone: no path named in a table has to exist. The normalized form is what the helpers share, so
 * the join and parent tables expect repeated slashes and "." parts gone and ".." kept.
 * final_component gives the last name of a path, and split_stem_suffix then works on such a single
 * name. The tests share no state and can run in any order.
 */
#include "archive/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

// ".." has to survive because "a/../b" and "b" can be different files when "a" is a symbolic link,
// and text alone cannot tell.
TEST(ArchivePathText, NormalizeIsLexical) {
  const std::vector<TextCase> cases = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"./.", "."},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"a///b//", "a/b"},
      {"a/./b", "a/b"},
      {"./a/./", "a"},
      {"a/.//./b", "a/b"},
      // ".." stays where it is: nothing is resolved.
      {"a/../b", "a/../b"},
      {"a/b/..", "a/b/.."},
      {"../x", "../x"},
      {"/data/q/../r", "/data/q/../r"},
      {"/..", "/.."},
      // Leading "/": exactly two are kept, one or three and more become one.
      {"/", "/"},
      {"/./", "/"},
      {"/data/q/", "/data/q"},
      {"//", "//"},
      {"//a//b/", "//a/b"},
      {"//./a", "//a"},
      {"///", "/"},
      {"///a", "/a"},
      {"////a/b", "/a/b"},
      // Blanks and other characters are ordinary.
      {" a /b ", " a /b "},
      {"a/.../b", "a/.../b"},
      {"~/x", "~/x"},
  };
  for (const TextCase& c : cases) {
    const std::string normal = normalize_path(c.input);
    EXPECT_EQ(normal, c.expected) << "input: \"" << c.input << "\"";
    // A second pass must change nothing: "//./a" gives "//a", whose two leading slashes must not
    // shrink to one when it is normalized again.
    EXPECT_EQ(normalize_path(normal), normal) << "not stable: \"" << c.input << "\"";
  }
}

// An absolute name replaces the base, so "a" with "/abs//x" gives "/abs/x". A base of "." or ""
// vanishes before a name, yet "." with an empty name stays ".".
TEST(ArchivePathText, JoinPutsOneSlashBetween) {
  struct JoinCase {
    std::string base;
    std::string name;
    std::string expected;
  };
  const std::vector<JoinCase> cases = {
      {"/data/q", "isos", "/data/q/isos"},
      {"/data/q/", "isos", "/data/q/isos"},
      {"/data//q", "isos", "/data/q/isos"},
      {"/", "isos", "/isos"},
      {"//", "isos", "//isos"},
      {"///", "isos", "/isos"},
      {".", "isos", "isos"},
      {"", "isos", "isos"},
      {"./", "isos", "isos"},
      {".", "", "."},
      {"a", "", "a"},
      {"a", "b/c/", "a/b/c"},
      {"a", "./b", "a/b"},
      {"a", "..", "a/.."},
      {"logs", "kestrum.log", "logs/kestrum.log"},
      {"a", "/abs//x", "/abs/x"},
      {"a", "//net/x", "//net/x"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(join_path(c.base, c.name), c.expected)
        << "base: \"" << c.base << "\", name: \"" << c.name << "\"";
  }
}

// The path is reduced before its last part is dropped: "a/./b/" counts as "a/b" and gives "a". A
// root is its own parent and a lone name has ".", so a loop that climbs upward must stop when the
// result no longer changes, not when it is empty.
TEST(ArchivePathText, ParentPath) {
  const std::vector<TextCase> cases = {
      {"a/b", "a"},    {"a/b/", "a"}, {"/a/b/c", "/a/b"}, {"b", "."},   {"", "."},
      {".", "."},      {"/b", "/"},   {"//b", "//"},      {"/", "/"},   {"//", "//"},
      {"a/./b/", "a"}, {"a/..", "a"}, {"../x", ".."},     {"/x/", "/"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(parent_path(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

// A trailing "." is skipped ("a/b/." gives "b"), while ".." counts as a name. Roots and "." have
// no name and give "".
TEST(ArchivePathText, FinalComponent) {
  const std::vector<TextCase> cases = {
      {"a/b/", "b"},    {"a/b//", "b"},
      {"a/b/.", "b"},   {"/isos/ubuntu.iso", "ubuntu.iso"},
      {"name", "name"}, {"dir/.hidden", ".hidden"},
      {"a/..", ".."},   {"", ""},
      {"/", ""},        {"//", ""},
      {".", ""},        {"./", ""},
      {"/./", ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(final_component(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

// The split falls at the last dot, but only with text on both sides of it: "..iso" gives "." and
// ".iso", while ".iso" and "name." stay whole. Stem plus suffix gives back the name in every case.
TEST(ArchivePathText, StemAndSuffix) {
  struct StemCase {
    std::string name;
    std::string stem;
    std::string suffix;
  };
  const std::vector<StemCase> cases = {
      {"ubuntu.iso", "ubuntu", ".iso"},
      {"Ubuntu.ISO", "Ubuntu", ".ISO"},
      {"ubuntu-24.04.iso", "ubuntu-24.04", ".iso"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".iso", ".iso", ""},
      {"..iso", ".", ".iso"},
      {"name.", "name.", ""},
      {"README", "README", ""},
      {"", "", ""},
      {".", ".", ""},
      {"..", "..", ""},
      {"a.b", "a", ".b"},
  };
  for (const StemCase& c : cases) {
    const StemSuffix parts = split_stem_suffix(c.name);
    EXPECT_EQ(parts.stem, c.stem) << "name: \"" << c.name << "\"";
    EXPECT_EQ(parts.suffix, c.suffix) << "name: \"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace kestrum
