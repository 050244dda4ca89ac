/*
 * Reads volume labels from ISO 9660 images and checks the text lines that show a label beside an
 * item's last verification. The first tests write small crafted files and call read_volume_label
 * directly, the next passes ready-made rows to the formatter, and the last ingests, verifies and
 * damages real items so that index and stored bytes are read together. A file that yields no label
 * gives an empty optional, not an exception.
 */
#include "engine/reading/volume_label.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "engine/detail_text/item_state_lines.h"
#include "tests/engine/managed_archive.h"

namespace kestrum::engine_test {
namespace {

using quillfen_test::iso_image;
using quillfen_test::ISO_SECTOR;

TEST(ReadVolumeLabel, ReadsTheTrimmedIdentifierOfThePrimaryDescriptor) {
  quillfen_test::TempDir dir;
  std::string blank_padded = iso_image("", 100);
  // The primary descriptor is in sector 16 and its 32-byte volume identifier starts at byte 40: 16
  // * 2048 + 40 = 32808. Blanks are trimmed at both ends, but the one inside the label stays.
  blank_padded.replace(32808, 10, "  MY DISK ");
  std::string nul_padded = iso_image("", 100);
  std::string nul_label(32, '\0');
  nul_label.replace(0, 4, "NULS");
  nul_padded.replace(32808, 32, nul_label);
  std::string supplementary = iso_image("JOLIET", 100);
  // The first byte of a descriptor is its type: 1 is primary, 2 supplementary. The label stays
  // readable, so only the type can rule it out.
  supplementary[16 * ISO_SECTOR] = 2;
  // Holds an escape sequence that would clear a terminal, and a two-byte UTF-8 letter. Replacement
  // goes byte by byte, so that letter becomes two question marks.
  std::string control = iso_image("A\x1b[2JB\xc3\xa9", 100);
  // The "too short" file ends at byte 33000, after the identifier (32808 to 32839) but before its
  // sector ends at 34816, and counts as having no label.
  const struct {
    std::string label;
    std::string bytes;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", iso_image("UBUNTU_24_04", 100), "UBUNTU_24_04"},
      {"all 32 bytes", iso_image(std::string(32, 'X'), 100), std::string(32, 'X')},
      {"blanks both sides", blank_padded, "MY DISK"},
      {"NUL padding", nul_padded, "NULS"},
      {"blank identifier", iso_image("", 100), std::nullopt},
      {"not a primary descriptor", supplementary, std::nullopt},
      {"no descriptor", std::string(40000, 'x'), std::nullopt},
      {"too short", iso_image("SHORT", 0).substr(0, 33000), std::nullopt},
      {"empty file", "", std::nullopt},
      {"control and non-ASCII bytes", control, "A?[2JB??"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / "image.iso";
    quillfen_test::write_file(path, c.bytes);
    EXPECT_EQ(read_volume_label(path, FileOps()), c.expected);
  }
  EXPECT_EQ(read_volume_label(dir / "missing.iso", FileOps()), std::nullopt);
}

TEST(ReadVolumeLabel, AFifoOrLinkInPlaceOfTheImageGivesNoneAtOnce) {
  quillfen_test::TempDir dir;
  const std::string image = dir / "image.iso";
  quillfen_test::write_file(image, iso_image("LINKED", 100));
  const std::string link = dir / "link.iso";
  ASSERT_EQ(::symlink(image.c_str(), link.c_str()), 0);
  const std::string fifo = dir / "fifo.iso";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {link, fifo}) {
    SCOPED_TRACE(path);
    // Opening a FIFO for reading normally waits for a writer, so the read runs on its own thread,
    // where the test can put a time limit on it.
    auto label =
        std::async(std::launch::async, [&path] { return read_volume_label(path, FileOps()); });
    // The future's destructor waits for the thread, so just reporting the failure here would leave
    // the test hanging.
    if (label.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waited on " << path;
      // A writer on the FIFO lets the waiting open go on.
      const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      label.wait();
      ::close(writer);
    }
    EXPECT_EQ(label.get(), std::nullopt);
  }
  // The link's target does have a label, so the empty result above comes from the link itself.
  EXPECT_EQ(read_volume_label(image, FileOps()), "LINKED");
}

TEST(ItemStateLines, ShowLastVerificationAndLabel) {
  EXPECT_EQ(item_state_lines(std::nullopt, std::nullopt),
            (std::vector<std::string>{"Last Verified: never", "Volume Label: (none)"}));
  EXPECT_EQ(item_state_lines(VerificationRow{1, "2024-05-01T12:34:56Z", true, "ab", std::nullopt},
                             "DEBIAN"),
            (std::vector<std::string>{"Last Verified: 2024-05-01T12:34:56Z PASS",
                                      "Volume Label: DEBIAN"}));
  // A failed row without an error text means the digest differed and shows FAIL. With an error
  // text, as in the next check, the line shows ERROR and the reason.
  EXPECT_EQ(
      item_state_lines(VerificationRow{1, "2024-05-02T00:00:00Z", false, "cd", std::nullopt}, "X")
          .front(),
      "Last Verified: 2024-05-02T00:00:00Z FAIL");
  EXPECT_EQ(item_state_lines(VerificationRow{1, "2024-05-03T00:00:00Z", false, "", "Gone: /x"}, "X")
                .front(),
            "Last Verified: 2024-05-03T00:00:00Z ERROR: Gone: /x");
  EXPECT_EQ(with_lines("Name: a", {"one", "two"}), "Name: a\none\ntwo");
}

class StoredItemStateTest : public ManagedArchiveTest {};

TEST_F(StoredItemStateTest, ComeFromTheIndexAndTheStoredBytes) {
  const std::int64_t whole = add_iso("alpine.iso", "ALPINE", 4000, 1);
  const std::int64_t split = add_iso("debian.iso", "DEBIAN 12", SPLIT_PAYLOAD, 2);
  const std::int64_t plain = engine().ingest_file(source("plain.iso", "no descriptor"));
  // Fetches the item and its parts anew at each call, so later checks see what verify_item has
  // recorded since.
  const auto lines_of = [&](std::int64_t id) {
    return read_item_state_lines(*db, item(id), db->get_parts(id));
  };

  EXPECT_EQ(lines_of(whole),
            (std::vector<std::string>{"Last Verified: never", "Volume Label: ALPINE"}));
  EXPECT_EQ(lines_of(split)[1], "Volume Label: DEBIAN 12");
  EXPECT_EQ(lines_of(plain)[1], "Volume Label: (none)");

  engine().verify_item(split);
  const auto passed = db->last_verification(split);
  ASSERT_TRUE(passed);
  EXPECT_EQ(lines_of(split)[0], "Last Verified: " + passed->verified_at + " PASS");
  // The PASS line is checked before this damage, because the second verification replaces it as
  // the latest.
  flip_byte(db->get_parts(split)[1].part_path, 5);
  engine().verify_item(split);
  EXPECT_TRUE(lines_of(split)[0].ends_with(" FAIL")) << lines_of(split)[0];
}

}  // namespace
}  // namespace kestrum::engine_test
