// identify, and list filtered by the system an image holds, as a user runs
// them on images made by xorriso.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/kestrum_process.h"
#include "tests/support/temp_files.h"

namespace kestrum::cli_test {
namespace {

using quillfen_test::TempDir;
using quillfen_test::write_file;

// gtest builds a new fixture for each test, so each one starts from an empty root and ingests the
// three images again. The tests count on ingest order giving ids 1, 2 and 3: an image added to
// SetUp belongs at the end, and the expected lists and totals change with it.
class IdentityCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(_dir / "scratch");
    std::filesystem::create_directories(_dir / "tree/isolinux");
    // Zeros are enough, as nothing runs this file; it gives the image the BIOS boot entry that
    // identify reports.
    write_file(_dir / "tree/isolinux/isolinux.bin", std::string(2048, '\0'));
    // Ids 1, 2 and 3: Debian 11, Ubuntu 22.04 (both for x86_64), and a
    // volume the system database does not know.
    for (const char* volume :
         {"Debian 11.7.0 amd64 n", "Ubuntu-Server 22.04.2 LTS amd64", "QUILLFEN DATA"}) {
      // The counter goes up before use, so the files are 1.iso to 3.iso and each number equals the
      // id its item gets.
      const std::string image = _dir / (std::to_string(++_images) + ".iso");
      const std::string command =
          std::string("xorriso -as mkisofs -quiet -R -V '") + volume + "' -o '" + image +
          "' -b isolinux/isolinux.bin -c isolinux/boot.cat -no-emul-boot '" + (_dir / "tree") +
          "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      ASSERT_EQ(kestrum({"ingest", image}).status, 0);
    }
  }

  KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", _dir / "root"});
    return run_kestrum(args, _dir / "scratch", _dir / "scratch");
  }

  // The ids of the rows `list` prints, after its heading.
  std::vector<std::string> listed(const std::vector<std::string>& filters) {
    std::vector<std::string> args = {"list"};
    args.insert(args.end(), filters.begin(), filters.end());
    const KestrumRun run = kestrum(args);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> ids;
    // `at` is kept on the newline before a row, so the id runs from at + 1 to the next tab; for id
    // 3 the tab is at at + 2 and the length is 1. A heading with no rows after it gives an empty
    // list.
    std::size_t at = run.out.find('\n');
    while (at != std::string::npos && at + 1 < run.out.size()) {
      ids.push_back(run.out.substr(at + 1, run.out.find('\t', at) - at - 1));
      at = run.out.find('\n', at + 1);
    }
    return ids;
  }

  TempDir _dir;
  int _images = 0;
};

TEST_F(IdentityCommandsTest, ListKeepsTheItemsOfTheSystemAndArchitectureAsked) {
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> ids;  // most recent first, as list orders them
  };
  // Item 3 has no known system or architecture, so it is listed only when no filter is given.
  const Case cases[] = {
      {{}, {"3", "2", "1"}},
      {{"--os", "debian"}, {"1"}},
      {{"--os", "UBUNTU 22"}, {"2"}},    // the name, in any letter case
      {{"--os", "ubuntu22.04"}, {"2"}},  // the short id
      {{"--arch", "x86_64"}, {"2", "1"}},
      {{"--os", "debian", "--arch", "X86_64"}, {"1"}},
      {{"--arch", "aarch64"}, {}},
      {{"--os", "windows"}, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& word : c.filters)
      shown += word + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(listed(c.filters), c.ids);
  }
  const KestrumRun json = kestrum({"list", "--json", "--os", "debian"});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"volume_label\": \"Debian 11.7.0 amd64 n\""), std::string::npos);
  EXPECT_EQ(json.out.find("Ubuntu"), std::string::npos) << json.out;
}

TEST_F(IdentityCommandsTest, IdentifyPrintsWhatItReadAndAllNamesWhatItCouldNotRead) {
  const KestrumRun one = kestrum({"identify", "2"});
  EXPECT_EQ(one.status, 0) << one.err;
  // Stops before the volume details. If "Volume:" were missing, find would give npos, the whole
  // output would be compared, and the check would fail.
  EXPECT_EQ(one.out.substr(0, one.out.find("Volume:")),
            "System: Ubuntu 22.04 LTS (x86_64), live\n"
            "Starts: BIOS only; not from a stick (no partition table)\n");

  // A FIFO in place of item 3's image is refused rather than waited on.
  const std::string stored = _dir / "root/isos/3.iso";
  // mkfifo fails on an existing path, so the image goes first. A plain blocking open of a FIFO for
  // reading waits for a writer, and here none ever comes.
  ASSERT_EQ(::unlink(stored.c_str()), 0);
  ASSERT_EQ(::mkfifo(stored.c_str(), 0644), 0);
  const KestrumRun all = kestrum({"identify", "--all"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.out.substr(0, all.out.find("ERROR")),
            "1 1.iso: Debian 11 (x86_64), installer\n2 2.iso: Ubuntu 22.04 LTS (x86_64), live\n");
  EXPECT_TRUE(all.out.starts_with("1 1.iso") &&
              all.out.find("\nERROR 3 3.iso: ") != std::string::npos)
      << all.out;
  EXPECT_TRUE(all.out.ends_with("\n3 items: 2 identified, 1 errors\n")) << all.out;

  // Neither an id nor --all is a usage error, status 2, unlike the 1 for an item that failed.
  EXPECT_EQ(kestrum({"identify"}).status, 2);
  EXPECT_EQ(kestrum({"identify", "9"}).err, "kestrum: Kestrum item not found: 9\n");
}

}  // namespace
}  // namespace kestrum::cli_test
