/*
 * Pins the exact names and manifest text of a split container, and the words for the progress
 * phases. The expected strings are written out, so any change of format fails here.
 */
#include "engine/storing/split_naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/basics/progress.h"

namespace kestrum {
namespace {

// Three digits are a minimum width, not a limit. From part 1000 on, sorting by name no longer
// gives the part order: "part1000" sorts before "part999".
TEST(SplitNamingTest, PartNamesArePaddedToThreeDigitsThenWrittenInFull) {
  const struct {
    const char* stem;
    std::int64_t index;
    const char* name;
  } cases[] = {
      {"ubuntu", 1, "ubuntu.part001"},
      {"ubuntu", 42, "ubuntu.part042"},
      {"ubuntu", 999, "ubuntu.part999"},
      {"ubuntu", 1000, "ubuntu.part1000"},
      {"Big.Image", 12345, "Big.Image.part12345"},
      {".", 2, "..part002"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(part_name(c.stem, c.index), c.name);
  }
}

// As folder names below shards, "." would mean shards itself and ".." its parent, so their dots
// become underscores. Three dots are an ordinary name.
TEST(SplitNamingTest, ContainerBaseAvoidsNamingShardsOrTheRoot) {
  EXPECT_EQ(container_base("."), "_");
  EXPECT_EQ(container_base(".."), "__");
  EXPECT_EQ(container_base("..."), "...");
  EXPECT_EQ(container_base("ubuntu-24.04"), "ubuntu-24.04");
  EXPECT_EQ(manifest_name("Big.Image"), "Big.Image.manifest.txt");
}

TEST(SplitNamingTest, ManifestTextHasTheHeaderThenOneLinePerPart) {
  // The first size is a full part: 2000 * 1048576 = 2097152000 bytes. The paths do not appear in
  // the text.
  const std::vector<PartRecord> parts = {{"Big.Image.part001", "x/Big.Image.part001", 2097152000},
                                         {"Big.Image.part002", "x/Big.Image.part002", 1}};
  EXPECT_EQ(manifest_text("Big.Image.ISO", "2024-05-01T12:34:56Z", 2000, parts),
            "name=Big.Image.ISO\n"
            "created=2024-05-01T12:34:56Z\n"
            "parts=2\n"
            "split_mb=2000\n"
            "part=Big.Image.part001|2097152000\n"
            "part=Big.Image.part002|1\n");
  EXPECT_EQ(manifest_text("a.iso", "2024-05-01T12:34:56Z", 1, {}),
            "name=a.iso\ncreated=2024-05-01T12:34:56Z\nparts=0\nsplit_mb=1\n");
}

TEST(ProgressTest, EveryPhaseHasItsWord) {
  EXPECT_EQ(phase_name(Phase::copying), "copying");
  EXPECT_EQ(phase_name(Phase::hashing), "hashing");
  EXPECT_EQ(phase_name(Phase::splitting), "splitting");
  EXPECT_EQ(phase_name(Phase::downloading), "downloading");
  EXPECT_EQ(phase_name(Phase::rebuilding), "rebuilding");
  EXPECT_EQ(phase_name(Phase::verifying), "verifying");
}

}  // namespace
}  // namespace kestrum
