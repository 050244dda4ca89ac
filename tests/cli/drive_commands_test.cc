// `kestrum drives` and `kestrum write` on loop devices presented as USB
// sticks, run in this process so that the drives can be presented.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/rules.h"
#include "cli/kestrum_cli.h"
#include "tests/support/loop_device.h"
#include "tests/support/presented_drives.h"
#include "tests/support/temp_files.h"

namespace {

using quillfen_test::LoopDevice;
using quillfen_test::PresentedDrives;
using quillfen_test::TempDir;

constexpr std::int64_t MiB = 1048576;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

std::string head_of(const std::string& path, std::size_t size) {
  std::string bytes(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  const ssize_t got = ::pread(fd, bytes.data(), size, 0);
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

class DriveCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image = std::string(MiB + 100, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<char>(i * 7 + i / 4096);
    quillfen_test::write_file(dir / "debian.iso", image);
    ASSERT_EQ(kestrum({"ingest", dir / "debian.iso"}).status, 0);
  }

  // kestrum with the archive in the test's folder, the presented drives, and
  // `answer` typed on a terminal when given (else no terminal).
  Ran kestrum(std::vector<std::string> args, std::optional<std::string> answer = std::nullopt) {
    args.insert(args.begin(), {"kestrum", "--root", dir / "root"});
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    std::ostringstream out, err;
    std::istringstream in(answer.value_or(""));
    kestrum::DriveAccess access;
    // A copy for each run, as kestrum makes its own drive system.
    access.drives = [this] { return std::make_unique<PresentedDrives>(drives); };
    access.in = &in;
    access.terminal = answer.has_value();
    access.progress = answer.has_value();
    const int status = kestrum::run_kestrum(static_cast<int>(argv.size()), argv.data(), out, err,
                                            {}, std::move(access));
    return {status, out.str(), err.str()};
  }

  TempDir dir;
  std::string image;
  PresentedDrives drives;
};

TEST_F(DriveCommandsTest, DrivesListsCandidatesAndWithAllTheRefusedWithWhy) {
  LoopDevice stick(dir / "stick.img", 4 * MiB);
  LoopDevice disk(dir / "disk.img", 2 * MiB);
  REQUIRE_LOOP_DEVICE(stick);
  REQUIRE_LOOP_DEVICE(disk);
  drives.present(stick.device(), "S1");
  drives.present(disk.device(), "S2", [](kestrum::Drive& d) { d.system = true; });
  const std::string stick_line =
      stick.device() + "\t" + kestrum::human_bytes(4 * MiB) + "\tQuillfen TestStick\tS1\t-\n";
  const std::string disk_line =
      disk.device() + "\t" + kestrum::human_bytes(2 * MiB) +
      "\tQuillfen TestStick\tS2\t-\tDrive holds the system: " + disk.device() + "\n";
  const Ran plain = kestrum({"drives"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, stick_line);
  const Ran all = kestrum({"drives", "--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find(stick_line), std::string::npos) << all.out;
  EXPECT_NE(all.out.find(disk_line), std::string::npos) << all.out;
}

TEST_F(DriveCommandsTest, WriteNeedsAConfirmationThenWritesReadsBackAndShowsIt) {
  LoopDevice stick(dir / "stick.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(stick);
  drives.present(stick.device(), "S1");
  const std::string untouched(image.size(), '\0');

  // The image has no partition table: that is said before anything else,
  // with --yes too.
  const std::string warning =
      "debian.iso has no partition table: a computer will not start from a stick written with "
      "it\n";
  const Ran scripted = kestrum({"write", "1", stick.device()});
  EXPECT_EQ(scripted.status, 1);
  EXPECT_EQ(scripted.err, warning +
                              "kestrum: Writing to a drive needs confirmation: answer on a "
                              "terminal or give --yes\n");
  EXPECT_EQ(head_of(stick.backing(), image.size()), untouched);

  const std::string question =
      "All data on " + stick.device() + " will be lost. Write debian.iso? [y/N] ";
  const Ran declined = kestrum({"write", "1", stick.device()}, "n\n");
  EXPECT_EQ(declined.status, kestrum::EXIT_CANCELLED);
  EXPECT_EQ(declined.err, warning + stick.device() + ": Quillfen TestStick, " +
                              kestrum::human_bytes(4 * MiB) + ", serial S1\n" + question +
                              "kestrum: Cancelled\n");
  EXPECT_EQ(head_of(stick.backing(), image.size()), untouched);
  EXPECT_NE(kestrum({"show", "1"})
                .out.find("\nLast Written: never\nOn Media: none\nLast Started: never\n"),
            std::string::npos);

  const std::string pass = "Wrote debian.iso to " + stick.device() + " and read it back: PASS\n";
  const Ran answered = kestrum({"write", "1", stick.device()}, "y\n");
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(answered.out, pass);
  EXPECT_EQ(head_of(stick.backing(), image.size()), image);
  // On a terminal the write and the read-back show their progress on one
  // line, ended before anything else is said.
  EXPECT_NE(answered.err.find("\r0% copying"), std::string::npos) << answered.err;
  EXPECT_NE(answered.err.find("\r100% copying"), std::string::npos) << answered.err;
  EXPECT_NE(answered.err.find("\r100% verifying"), std::string::npos) << answered.err;
  EXPECT_TRUE(answered.err.ends_with("\x1b[K\n")) << answered.err;

  const Ran yes = kestrum({"write", "1", stick.device(), "--yes"});
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, pass);
  EXPECT_EQ(yes.err.find('\r'), std::string::npos) << yes.err;
  EXPECT_TRUE(yes.err.starts_with(warning)) << yes.err;
  const std::string shown = kestrum({"show", "1"}).out;
  const std::string last = shown.substr(shown.rfind("\nLast Written: ") + 1);
  EXPECT_TRUE(last.ends_with(
      " to Quillfen TestStick [S1] (PASS)\nOn Media: none\nLast Started: never\nSystem: unknown "
      "(not an ISO 9660 or UDF "
      "image)\nStarts: no El Torito boot entry; not from a stick (no partition table)\n"))
      << shown;
}

TEST_F(DriveCommandsTest, WriteRefusesBeforeAsking) {
  LoopDevice stick(dir / "stick.img", MiB);
  REQUIRE_LOOP_DEVICE(stick);
  drives.present(stick.device(), "S1");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"write", "1", dir / "debian.iso", "--yes"},
       "kestrum: Not a block device: " + dir / "debian.iso" + "\n"},
      {{"write", "1", stick.device()},
       "kestrum: Image is larger than the drive: " + kestrum::human_bytes(MiB + 100) + " > " +
           kestrum::human_bytes(MiB) + "\n"},
      {{"write", "9", stick.device(), "--yes"}, "kestrum: Kestrum item not found\n"},
  };
  for (const Case& c : cases) {
    const Ran run = kestrum(c.args, "y\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(kestrum({"write", "x", stick.device()}).status, kestrum::EXIT_USAGE);
  EXPECT_EQ(head_of(stick.backing(), MiB), std::string(MiB, '\0'));
}

}  // namespace
