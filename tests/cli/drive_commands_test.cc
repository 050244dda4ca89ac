// `kestrum drives` and `kestrum write` on loop devices presented as USB
// sticks, run in this process so that the drives can be presented.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/rules.h"
#include "cli/kestrum_cli.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/loop_device.h"
#include "tests/support/mock_udisks_bus.h"
#include "tests/support/presented_drives.h"
#include "tests/support/private_mounts.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"

namespace {

using quillfen_test::LoopDevice;
using quillfen_test::MockUdisksBus;
using quillfen_test::Mount;
using quillfen_test::PresentedDrives;
using quillfen_test::TempDir;

using quillfen_test::MiB;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

using quillfen_test::head_of;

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
      {{"write", "9", stick.device(), "--yes"}, "kestrum: Kestrum item not found: 9\n"},
  };
  for (const Case& c : cases) {
    const Ran run = kestrum(c.args, "y\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(kestrum({"write", "x", stick.device()}).status, kestrum::EXIT_USAGE);
  EXPECT_EQ(head_of(stick.backing(), MiB), std::string(MiB, '\0'));
}

TEST_F(DriveCommandsTest, WriteToSeveralDrivesAsksOnceAndGivesEachItsLine) {
  LoopDevice a(dir / "a.img", 4 * MiB), b(dir / "b.img", 4 * MiB), c(dir / "c.img", 4 * MiB);
  LoopDevice small(dir / "small.img", MiB);
  for (const LoopDevice* stick : {&a, &b, &c, &small})
    REQUIRE_LOOP_DEVICE(*stick);
  drives.present(a.device(), "SA");
  drives.present(b.device(), "SB");
  drives.present(c.device(), "SC");
  drives.present(small.device(), "SS");
  const std::string zeros(image.size(), '\0');
  const auto pass = [](const LoopDevice& stick) {
    return "Wrote debian.iso to " + stick.device() + " and read it back: PASS\n";
  };
  const auto described = [](const LoopDevice& stick, const std::string& serial) {
    return stick.device() + ": Quillfen TestStick, " + kestrum::human_bytes(4 * MiB) + ", serial " +
           serial + "\n";
  };

  // Every drive is planned before anything is asked: one refused, or one
  // named twice, and none is written.
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Refused& r :
       {Refused{{"write", "1", a.device(), small.device(), b.device()},
                "kestrum: Image is larger than the drive: " + kestrum::human_bytes(MiB + 100) +
                    " > " + kestrum::human_bytes(MiB) + "\n"},
        Refused{{"write", "1", a.device(), b.device(), a.device()},
                "kestrum: Drive named twice: " + a.device() + "\n"}}) {
    const Ran run = kestrum(r.args, "y\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.ends_with(r.err)) << run.err;
    EXPECT_EQ(run.err.find("[y/N]"), std::string::npos) << run.err;
  }
  EXPECT_EQ(head_of(a.backing(), image.size()), zeros);

  const Ran run = kestrum({"write", "1", a.device(), b.device(), c.device()}, "y\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, pass(a) + pass(b) + pass(c));
  EXPECT_NE(run.err.find(described(a, "SA") + described(b, "SB") + described(c, "SC") +
                         "All data on " + a.device() + ", " + b.device() + ", " + c.device() +
                         " will be lost. Write debian.iso? [y/N] "),
            std::string::npos)
      << run.err;
  for (const LoopDevice* stick : {&a, &b, &c})
    EXPECT_EQ(head_of(stick->backing(), image.size()), image);
  // On a terminal each drive has a progress line of its own, drawn again in
  // place, and each ends with its last figure.
  EXPECT_NE(run.err.find("\x1b[3A"), std::string::npos) << run.err;
  for (const LoopDevice* stick : {&a, &b, &c}) {
    EXPECT_NE(run.err.find("\r" + stick->device() + ": 100% verifying"), std::string::npos)
        << run.err;
  }
  EXPECT_TRUE(run.err.ends_with(", ended\x1b[K\n")) << run.err;

  // A drive held by another: its error on the error stream, the others
  // written, and exit status 1.
  const int holder = ::open(b.device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const Ran held = kestrum({"write", "1", a.device(), b.device(), c.device(), "--yes"});
  ::close(holder);
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out, pass(a) + pass(c));
  EXPECT_TRUE(held.err.ends_with("kestrum: Drive is in use: " + b.device() + "\n")) << held.err;
}

TEST_F(DriveCommandsTest, DrivesCheckSaysWhichImageADriveHoldsAndShowHasIt) {
  LoopDevice stick(dir / "stick.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(stick);
  drives.present(stick.device(), "S1");
  const Ran blank = kestrum({"drives", "check", stick.device()});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.out, stick.device() + " holds none of the archived images\n");
  EXPECT_EQ(kestrum({"show", "1"}).out.find("Last Checked:"), std::string::npos);

  ASSERT_EQ(kestrum({"write", "1", stick.device(), "--yes"}).status, 0);
  const Ran held = kestrum({"drives", "check", stick.device()});
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.out, stick.device() + " holds item 1 debian.iso: PASS\n");
  const std::string shown = kestrum({"show", "1"}).out;
  const std::size_t at = shown.find("\nLast Checked: ");
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string line = shown.substr(at + 1, shown.find('\n', at + 1) - at - 1);
  EXPECT_TRUE(line.ends_with(" on Quillfen TestStick [S1] (PASS)")) << line;
  EXPECT_EQ(kestrum({"drives", "check", dir / "debian.iso"}).err,
            "kestrum: Not a block device: " + dir / "debian.iso" + "\n");
}

TEST_F(DriveCommandsTest, WriteRefusesADriveMountedElsewhereOrHoldingTheArchive) {
  if (!quillfen_test::enter_private_mounts())
    GTEST_SKIP() << "no private mount namespace";
  // Folders of the system and /mnt of this namespace only: what is mounted
  // there is seen by this process alone.
  const Mount own_boot("none", "/boot", "tmpfs");
  const Mount own_home("none", "/home", "tmpfs");
  const Mount own_mnt("none", "/mnt", "tmpfs");
  ASSERT_TRUE(own_boot.ok() && own_home.ok() && own_mnt.ok());
  const std::string root = dir / "root";
  struct Case {
    const char* what;
    std::string mount_point;
    // Makes a place of the archive lead onto the stick mounted at /mnt/stick.
    std::function<void()> lead;
    std::string refusal;       // empty: written
    bool partitioned = false;  // the file system on a partition, not the whole stick
  };
  const auto link_to_stick = [root](const std::string& name) {
    return [root, name] {
      std::filesystem::create_directories("/mnt/stick/" + name);
      std::filesystem::remove_all(root + "/" + name);
      std::filesystem::create_directory_symlink("/mnt/stick/" + name, root + "/" + name);
    };
  };
  const std::vector<Case> cases = {
      {"a partition at /boot/efi",
       "/boot/efi",
       {},
       "Drive is mounted at /boot/efi: unmount it first",
       true},
      {"/boot/efi", "/boot/efi", {}, "Drive is mounted at /boot/efi: unmount it first"},
      {"a home folder", "/home/someone", {}, "Drive is mounted at /home/someone: unmount it first"},
      {"the test's own folder",
       dir / "srv",
       {},
       "Drive is mounted at " + dir / "srv" + ": unmount it first"},
      {"keys through a link", "/mnt/stick", link_to_stick("keys"), "Drive holds the archive: "},
      {"tmp through a link", "/mnt/stick", link_to_stick("tmp"), "Drive holds the archive: "},
      {"isos through a mount", "/mnt/stick",
       [root] {
         std::filesystem::create_directories("/mnt/stick/isos");
         ASSERT_EQ(::mount("/mnt/stick/isos", (root + "/isos").c_str(), nullptr, MS_BIND, nullptr),
                   0);
       },
       "Drive holds the archive: "},
      {"a stick under /mnt", "/mnt/stick", {}, ""},
      {"a partition under /mnt", "/mnt/stick", {}, "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopDevice stick(dir / ("stick" + std::to_string(++n) + ".img"), 4 * MiB, c.partitioned);
    REQUIRE_LOOP_DEVICE(stick);
    const std::string file_system =
        c.partitioned ? quillfen_test::make_one_partition(stick.device()) : stick.device();
    ASSERT_FALSE(file_system.empty());
    ASSERT_TRUE(quillfen_test::make_ext4(file_system));
    drives.present(stick.device(), "S" + std::to_string(n));
    {
      const Mount mounted(file_system, c.mount_point, "ext4");
      ASSERT_TRUE(mounted.ok());
      if (c.lead)
        c.lead();
      const Ran run = kestrum({"write", "1", stick.device()}, "y\n");
      if (c.refusal.empty()) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Wrote debian.iso to " + stick.device() + " and read it back: PASS\n");
      } else {
        EXPECT_EQ(run.status, 1);
        const std::string refusal =
            c.refusal.ends_with(": ") ? c.refusal + stick.device() : c.refusal;
        EXPECT_EQ(run.err, "kestrum: " + refusal + "\n");
        EXPECT_TRUE(kestrum({"show", "1"}).out.find("\nLast Written: never\n") !=
                    std::string::npos);
      }
      ::umount2((root + "/isos").c_str(), MNT_DETACH);
    }
    EXPECT_EQ(head_of(stick.backing(), image.size()) == image, c.refusal.empty());
    // The archive's places as they were, for the next case.
    for (const char* name : {"keys", "tmp"}) {
      if (std::filesystem::is_symlink(root + "/" + name)) {
        std::filesystem::remove(root + "/" + name);
        std::filesystem::create_directory(root + "/" + name);
      }
    }
  }
}

// A `kestrum` process whose standard input is a terminal (a pty this object
// holds) and whose output goes to files in `scratch`, with this process's
// environment in which each "NAME=value" of `settings` takes the place of
// any entry of that name. Killed at the end when still running.
class TerminalKestrum {
 public:
  TerminalKestrum(const std::vector<std::string>& args, const std::string& scratch,
                  const std::vector<std::string>& settings)
      : _err_path(scratch + "/stderr"), _out_path(scratch + "/stdout") {
    _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_master < 0 || ::grantpt(_master) != 0 || ::unlockpt(_master) != 0) {
      ADD_FAILURE() << "no pty";
      return;
    }
    const std::string terminal = ::ptsname(_master);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const bool replaced =
          std::any_of(settings.begin(), settings.end(), [&text](const std::string& setting) {
            return text.starts_with(setting.substr(0, setting.find('=') + 1));
          });
      if (!replaced)
        environment.push_back(text);
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    std::vector<std::string> words = {KESTRUM_BIN};
    words.insert(words.end(), args.begin(), args.end());
    const std::vector<char*> argv = quillfen_test::c_strings(words);
    const std::vector<char*> envp = quillfen_test::c_strings(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, _out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, _err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (::posix_spawn(&_pid, KESTRUM_BIN, &actions, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "cannot start " << KESTRUM_BIN;
      _pid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TerminalKestrum() {
    if (_pid > 0)
      quillfen_test::wait_within(_pid, std::chrono::milliseconds(0));
    if (_master >= 0)
      ::close(_master);
  }
  TerminalKestrum(const TerminalKestrum&) = delete;
  TerminalKestrum& operator=(const TerminalKestrum&) = delete;

  // Types `text` on the terminal.
  void type(const std::string& text) {
    ASSERT_EQ(::write(_master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void send(int signal_number) { ::kill(_pid, signal_number); }
  std::string err() const { return quillfen_test::read_file(_err_path); }
  std::string out() const { return quillfen_test::read_file(_out_path); }

  // The wait status once it ends within `limit`; nullopt, having killed it,
  // when it does not.
  std::optional<int> wait_within(std::chrono::milliseconds limit) {
    const std::optional<int> status = quillfen_test::wait_within(_pid, limit);
    _pid = 0;
    return status;
  }

 private:
  std::string _err_path;
  std::string _out_path;
  int _master = -1;
  pid_t _pid = 0;
};

// Whether `pid` runs, an ended process not yet reaped counting as gone.
bool process_runs(pid_t pid) {
  const std::string stat = quillfen_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z' &&
         stat[name_end + 2] != 'X';
}

// What the stand-in agents wrote to `path`: each one's pid and the masks of
// blocked and of ignored signals it was started with.
struct AgentRecord {
  pid_t pid = 0;
  std::uint64_t blocked = 0;
  std::uint64_t ignored = 0;
};
std::vector<AgentRecord> agents_in(const std::string& path) {
  std::vector<AgentRecord> agents;
  std::istringstream lines(quillfen_test::read_file(path));
  AgentRecord record;
  for (std::string blocked, ignored; lines >> record.pid >> blocked >> ignored;) {
    record.blocked = std::stoull(blocked, nullptr, 16);
    record.ignored = std::stoull(ignored, nullptr, 16);
    agents.push_back(record);
  }
  return agents;
}

// `kestrum write` as a user runs it on a terminal, with drives from the
// stand-in UDisks2 service on a private bus and, as polkit's text agent, a
// stand-in that handles no signal itself and sleeps until it is ended.
class TerminalWriteTest : public DriveCommandsTest {
 protected:
  void SetUp() override {
    DriveCommandsTest::SetUp();
    std::filesystem::create_directories(dir / "mock");
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::create_symlink(SLEEPING_AGENT, dir / "bin/pkttyagent");
  }
  void TearDown() override {
    // An agent left behind by a failure is not left to the machine.
    for (const AgentRecord& agent : agents_in(agents())) {
      if (process_runs(agent.pid))
        ::kill(agent.pid, SIGKILL);
    }
  }

  // An agent that ends at once, as pkttyagent does when no polkit is there,
  // for the cases about the drive alone.
  void use_an_agent_that_finds_no_polkit() {
    std::filesystem::remove(dir / "bin/pkttyagent");
    quillfen_test::write_file(dir / "bin/pkttyagent", "#!/bin/sh\nexit 127\n");
    ::chmod((dir / "bin/pkttyagent").c_str(), 0755);
  }

  // Starts the bus and the service for `device`; false when they do not come up.
  bool start_mock(const std::string& device) {
    return mock.start_bus() && mock.start_service(MOCK_UDISKS, device, "S1");
  }
  std::unique_ptr<TerminalKestrum> start(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"--root", dir / "root"};
    words.insert(words.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    return std::make_unique<TerminalKestrum>(
        words, dir / "run",
        std::vector<std::string>{"PATH=" + dir / "bin" + ":" + (path ? path : "/usr/bin:/bin"),
                                 "DBUS_SYSTEM_BUS_ADDRESS=" + mock.address(), "HOME=" + dir / "run",
                                 "SLEEPING_AGENT_LOG=" + agents()});
  }
  std::string agents() const { return dir / "agents"; }

  MockUdisksBus mock{dir / "mock"};
};

TEST_F(TerminalWriteTest, AStickSwappedInTheSameSlotWhileAskingIsNotWritten) {
  LoopDevice stick(dir / "a.img", 4 * MiB, false, LoopDevice::Slot::of_its_own);
  REQUIRE_LOOP_DEVICE(stick);
  const std::string other = dir / "b.img";
  quillfen_test::write_file(other, std::string(4 * MiB, '\0'));
  ASSERT_TRUE(start_mock(stick.device())) << quillfen_test::read_file(mock.errors());
  use_an_agent_that_finds_no_polkit();
  const auto run = start({"write", "1", stick.device()});
  ASSERT_TRUE(quillfen_test::within_ten_seconds([&run] {
    return run->err().ends_with("? [y/N] ");
  })) << run->err();
  // The same name, number, size and serial: only the disk sequence differs.
  ASSERT_TRUE(stick.swap_in(other));
  run->type("y\n");
  const std::optional<int> status = run->wait_within(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "kestrum did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_TRUE(run->err().ends_with(
      "kestrum: The drive changed since it was chosen: " + stick.device() + "\n"))
      << run->err();
  EXPECT_EQ(run->out(), "");
  const std::string zeros(image.size(), '\0');
  EXPECT_TRUE(head_of(dir / "a.img", image.size()) == zeros);
  EXPECT_TRUE(head_of(other, image.size()) == zeros);
  // Nothing was asked of the service: no unmount, no open.
  EXPECT_EQ(quillfen_test::read_file(mock.calls_log()), "");
  EXPECT_NE(kestrum({"show", "1"}).out.find("\nLast Written: never\n"), std::string::npos);
}

TEST_F(TerminalWriteTest, TheTextAgentTakesSignalsAndEndsWithEachCall) {
  LoopDevice stick(dir / "a.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(stick);
  ASSERT_TRUE(start_mock(stick.device())) << quillfen_test::read_file(mock.errors());
  const auto run = start({"write", "1", stick.device(), "--yes"});
  const std::optional<int> status = run->wait_within(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "kestrum waited for the agent without end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run->err();
  EXPECT_EQ(run->out(), "Wrote debian.iso to " + stick.device() + " and read it back: PASS\n");
  EXPECT_TRUE(head_of(stick.backing(), image.size()) == image);
  // One agent for the unmount and one for each open, none blocking or
  // ignoring a signal, none left.
  const std::vector<AgentRecord> agents_seen = agents_in(agents());
  EXPECT_EQ(agents_seen.size(), 3u);
  // Signals 32 and 33 belong to the C library, which alone sets them (a
  // process started by posix_spawn, as this test starts kestrum, ignores
  // them); every other signal must be neither blocked nor ignored.
  constexpr std::uint64_t C_LIBRARY = std::uint64_t{3} << 31;
  for (const AgentRecord& agent : agents_seen) {
    EXPECT_EQ(agent.blocked, 0u) << agent.pid;
    EXPECT_EQ(agent.ignored & ~C_LIBRARY, 0u) << agent.pid;
    EXPECT_FALSE(process_runs(agent.pid)) << agent.pid;
  }
}

TEST_F(TerminalWriteTest, ASecondInterruptWhileAuthorisingLeavesNoAgentBehind) {
  LoopDevice stick(dir / "a.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(stick);
  ASSERT_TRUE(start_mock(stick.device())) << quillfen_test::read_file(mock.errors());
  // The service holds the open, as while the user is asked for a password.
  const std::string hold = mock.calls_log() + ".hold";
  quillfen_test::write_file(hold, "");
  const auto run = start({"write", "1", stick.device(), "--yes"});
  ASSERT_TRUE(quillfen_test::within_ten_seconds([this] {
    return quillfen_test::read_file(mock.calls_log()).find("OpenDevice rw") != std::string::npos;
  })) << run->err();
  const std::vector<AgentRecord> agents_seen = agents_in(agents());
  ASSERT_EQ(agents_seen.size(), 2u);
  const pid_t agent = agents_seen.back().pid;
  EXPECT_TRUE(process_runs(agent));
  run->send(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run->send(SIGINT);
  const std::optional<int> status = run->wait_within(std::chrono::seconds(30));
  std::filesystem::remove(hold);
  ASSERT_TRUE(status.has_value()) << "kestrum did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGINT) << *status;
  EXPECT_TRUE(quillfen_test::within_ten_seconds([agent] { return !process_runs(agent); }));
  EXPECT_TRUE(head_of(stick.backing(), image.size()) == std::string(image.size(), '\0'));
}

TEST_F(TerminalWriteTest, OnlyMountsInRemovableMediaPlacesAreUnmountedForTheWrite) {
  LoopDevice stick(dir / "a.img", 4 * MiB);
  REQUIRE_LOOP_DEVICE(stick);
  ASSERT_TRUE(mock.start_bus()) << quillfen_test::read_file(mock.bus_log());
  use_an_agent_that_finds_no_polkit();
  struct Case {
    std::string mount_point;
    bool written;
  };
  for (const Case& c : {Case{"/boot/efi", false}, Case{"/srv/data", false},
                        Case{"/run/media/me/STICK", true}, Case{"/mnt", true}}) {
    SCOPED_TRACE(c.mount_point);
    std::filesystem::remove(mock.calls_log());
    ASSERT_TRUE(mock.start_service(MOCK_UDISKS, stick.device(), "S1", c.mount_point))
        << quillfen_test::read_file(mock.errors());
    const auto run = start({"write", "1", stick.device(), "--yes"});
    const std::optional<int> status = run->wait_within(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "kestrum did not end";
    const std::string calls = quillfen_test::read_file(mock.calls_log());
    if (c.written) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run->err();
      EXPECT_TRUE(calls.starts_with("Unmount ")) << calls;
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
      EXPECT_EQ(run->err(),
                "kestrum: Drive is mounted at " + c.mount_point + ": unmount it first\n");
      // Nothing was unmounted or opened.
      EXPECT_EQ(calls, "");
    }
    EXPECT_EQ(head_of(stick.backing(), image.size()) == image, c.written);
  }
}

}  // namespace
