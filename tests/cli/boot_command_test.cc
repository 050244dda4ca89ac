// `kestrum boot` with real machines: small grub images started headless and
// emulated (KVM is hidden from the command by a bind mount of /dev/null over
// /dev/kvm in a private mount namespace), whole and split items, the stops
// by signal and the refusals before anything starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/layout.h"
#include "engine/kestrum_archive.h"
#include "index/boot_table.h"
#include "index/kestrum_db.h"
#include "tests/support/bootable_image.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/iso_image.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using quillfen_test::BootPlatforms;
using quillfen_test::read_file;

using quillfen_test::MiB;
// Bounds both the wait for a process to end and the wait for text on the serial line; emulation
// without KVM is slow.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

// Runs kestrum in a mount namespace of its own where /dev/kvm does not
// answer, and, when $HIDDEN is set, QEMU's firmware descriptors are that
// empty folder; $SEARCH becomes its PATH when set.
constexpr const char* NAMESPACE_SCRIPT =
    "/usr/bin/mount --bind /dev/null /dev/kvm || exit 99\n"
    "if [ -n \"$HIDDEN\" ]; then\n"
    "  /usr/bin/mount --bind \"$HIDDEN\" /usr/share/qemu/firmware || exit 99\n"
    "  [ ! -d /etc/qemu/firmware ] || /usr/bin/mount --bind \"$HIDDEN\" /etc/qemu/firmware || "
    "exit 99\n"
    "fi\n"
    "[ -z \"$SEARCH\" ] || PATH=$SEARCH\n"
    "exec \"$0\" \"$@\"\n";

struct Finished {
  int status = -1;  // exit status; -1 when it did not end by itself
  std::string err;
};

// One file of the archive as it is on the disk.
struct FileState {
  std::string bytes;
  std::int64_t modified_ns = 0;
  // Lets two snapshots be compared as whole maps. As the time counts too, a file rewritten with
  // the same bytes is still seen as changed.
  bool operator==(const FileState&) const = default;
};

// Stores images through the engine inside the test process, then runs the built command as a child
// on the same root. Both work on one index file, so the test can read what the child recorded
// through its own open `db`. The helpers take the state of the archive, the runtime folder and the
// process table, to show what a run changed or left behind.
class BootCommandTest : public ::testing::Test {
 protected:
  // "scratch" takes the child's output, "run" is its runtime folder, and "hidden" stays empty so
  // that it can stand in for a folder with nothing in it.
  BootCommandTest() {
    fs::create_directories(_dir / "scratch");
    fs::create_directories(_dir / "run");
    fs::create_directories(_dir / "hidden");
    paths = std::make_shared<KestrumPaths>(root);
    paths->ensure();
    db = std::make_shared<KestrumDB>(paths->db);
  }

  // Stores a grub image made for `platforms` as a whole item, or split into
  // 1 MiB parts.
  std::int64_t add_image(const std::string& name, BootPlatforms platforms, bool split,
                         bool waits = false) {
    const std::string source = _dir / name;
    // A result of 0 means that no image could be made; callers assert on it before they use the
    // id.
    if (!quillfen_test::make_bootable_image(source, _dir / ("work-" + name), platforms, waits))
      return 0;
    // With a threshold of 1 MiB a larger image is stored in parts, and smallest_split_mb lets the
    // parts be as small as 1 MiB. With the FAT32 limit the small grub image stays whole.
    const std::int64_t id = KestrumArchive(paths, db, {},
                                           {.split_threshold = split ? MiB : FAT32_LIMIT,
                                            .file_ops = nullptr,
                                            .smallest_split_mb = 1})
                                .ingest_file(source, std::nullopt, 1);
    // Guards the split cases: an image that did not exceed 1 MiB would be stored whole, and the
    // test would pass without ever starting a split item.
    EXPECT_EQ(db->get_item(id)->storage_mode, split ? "split" : "direct");
    return id;
  }

  // Starts `kestrum --root ROOT ARGS...` as NAMESPACE_SCRIPT runs it, with
  // XDG_RUNTIME_DIR in the test's folder and `settings` added.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& settings = {}) {
    // After `sh -c SCRIPT`, the next word becomes $0 and the rest $@. The script's last line, exec
    // "$0" "$@", therefore runs KESTRUM_BIN with --root, the root and the given arguments.
    std::vector<std::string> words = {"-m",        "--",     "/bin/sh", "-c", NAMESPACE_SCRIPT,
                                      KESTRUM_BIN, "--root", root};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + (_dir / "run")};
    environment.insert(environment.end(), settings.begin(), settings.end());
    // unshare replaces itself with the shell, and the script ends in exec, so the process started
    // here becomes kestrum itself and a signal sent to its pid reaches the command directly.
    // Mounting needs the privilege to do so; a failed mount in the script ends with status 99.
    return quillfen_test::spawn_program("/usr/bin/unshare", words, environment,
                                        _dir / "scratch/out", _dir / "scratch/err");
  }

  Finished finish(pid_t pid) {
    Finished finished;
    // The status stays -1 when the limit passes or a signal killed the process. A test that
    // expects a number thus also demands that the command exited by itself.
    if (const std::optional<int> status = quillfen_test::wait_within(pid, RUN_LIMIT))
      finished.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    finished.err = read_file(_dir / "scratch/err");
    return finished;
  }

  Finished kestrum(const std::vector<std::string>& args,
                   const std::vector<std::string>& settings = {}) {
    return finish(start(args, settings));
  }

  // Every file of the archive but its index, with its bytes and time.
  std::map<std::string, FileState> archive_files() const {
    std::map<std::string, FileState> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      // The index is left out because a start is recorded in it. The test by prefix also skips the
      // files SQLite keeps beside it, such as kestrum.sqlite-wal.
      if (!entry.is_regular_file() ||
          entry.path().filename().string().starts_with("kestrum.sqlite"))
        continue;
      struct stat found {};
      ::stat(entry.path().c_str(), &found);
      // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
      files[entry.path().string()] = {
          read_file(entry.path()),
          static_cast<std::int64_t>(found.st_mtim.tv_sec) * 1'000'000'000 + found.st_mtim.tv_nsec};
    }
    return files;
  }

  // What a run left behind: files in the runtime folder, and processes
  // whose command line names the test's folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(_dir / "run"))
      found.push_back(entry.path().string());
    // In /proc the folders with purely numeric names are the processes; the other entries are
    // skipped.
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos || pid == "self")
        continue;
      std::string command = read_file(entry.path() / "cmdline");
      // The arguments in cmdline are separated by NUL bytes. Spaces make the line readable in a
      // failure message.
      std::replace(command.begin(), command.end(), '\0', ' ');
      // The command is given the root, which lies in the test's folder, so a surviving process
      // shows by that path. The test process itself does not count.
      if (command.find(_dir.path()) != std::string::npos &&
          std::stoi(pid) != static_cast<int>(::getpid()))
        found.push_back(pid + ": " + command);
    }
    return found;
  }

  // Waits until the serial file holds `text`; false after RUN_LIMIT.
  bool serial_says(const std::string& serial, const std::string& text) const {
    // A steady clock, so that setting the system time cannot stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
    while (read_file(serial).find(text) == std::string::npos) {
      // Looked at after a failed search, so the text is searched for at least once.
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Finished carries only the error text, so the output is read from the scratch file, which
  // belongs to the latest run.
  std::string show(std::int64_t id) {
    const Finished shown = kestrum({"show", std::to_string(id)});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return read_file(_dir / "scratch/out");
  }

  // Stands first because root is built from it, and is destroyed last, after the index has been
  // let go.
  quillfen_test::TempDir _dir;
  const std::string root = _dir / "arch";
  std::shared_ptr<KestrumPaths> paths;
  std::shared_ptr<KestrumDB> db;
};

struct PowerOff {
  const char* label;
  BootPlatforms platforms;
  bool split;
  // What is asked for and what must start are separate fields because they differ for "auto",
  // which has to choose by what the image offers.
  const char* firmware;  // as --firmware takes it
  const char* started;   // "BIOS" or "UEFI"
};

class BootPowerOffTest : public BootCommandTest, public ::testing::WithParamInterface<PowerOff> {};

// The guest reports on the serial line which firmware started it and then powers off. The test
// compares that report with the command's messages, the boot record and the output of `show`.
TEST_P(BootPowerOffTest, TheImageStartsUnderItsFirmwareAndPowersOffLeavingTheArchiveAsItWas) {
  const PowerOff& c = GetParam();
  const std::int64_t id = add_image("grub.iso", c.platforms, c.split);
  ASSERT_NE(id, 0);
  // Taken after the ingest, so that any difference later comes from the boot alone.
  const auto before = archive_files();
  // Lies outside the archive root, so the file does not appear among the archive's own files.
  const std::string serial = _dir / "serial.txt";

  const Finished run = kestrum({"boot", std::to_string(id), "--headless", "--firmware", c.firmware,
                                "--memory", "256", "--serial", serial});
  ASSERT_EQ(run.status, 0) << run.err;
  // The cast to std::string makes this a comparison of text; two const char pointers would be
  // compared by address.
  const std::string under = c.started == std::string("UEFI") ? "uefi" : "bios";
  EXPECT_NE(read_file(serial).find("started under " + under), std::string::npos)
      << read_file(serial);
  // The whole error output is fixed, so any further warning fails the test. TCG is QEMU's
  // emulation, used because the script has covered /dev/kvm.
  EXPECT_EQ(run.err,
            "KVM is not available: the machine runs emulated and slowly\n"
            "Starting grub.iso (" +
                std::string(c.started) + ", TCG)\n");
  EXPECT_EQ(archive_files(), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  const std::optional<BootRecord> last = last_boot(*db, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->firmware, under);
  EXPECT_EQ(last->accelerator, "tcg");
  EXPECT_EQ(last->result, "powered off");
  // Both times are strings, so the comparison relies on a format whose text order is the order in
  // time.
  EXPECT_LE(last->started_at, last->stopped_at);
  EXPECT_NE(show(id).find("\nLast Started: " + last->started_at + " (" + c.started + ", TCG)\n"),
            std::string::npos);
}

// The split cases store an image with both boot entries and force one firmware each. The two
// "auto" cases differ in the image alone: UEFI is taken when it has an entry for it, BIOS when it
// has not.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootPowerOffTest,
    ::testing::Values(PowerOff{"WholeBios", BootPlatforms::bios, false, "bios", "BIOS"},
                      PowerOff{"WholeUefi", BootPlatforms::uefi, false, "uefi", "UEFI"},
                      PowerOff{"SplitBios", BootPlatforms::both, true, "bios", "BIOS"},
                      PowerOff{"SplitUefi", BootPlatforms::both, true, "uefi", "UEFI"},
                      PowerOff{"AutoTakesUefiWhenThere", BootPlatforms::both, false, "auto",
                               "UEFI"},
                      PowerOff{"AutoTakesBiosElse", BootPlatforms::bios, false, "auto", "BIOS"}),
    [](const auto& info) { return std::string(info.param.label); });

struct SignalStop {
  const char* label;
  // Sent to the command, not to the virtual machine; the command has to end the machine and clean
  // up.
  int signal_number;
  bool split;
  // 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143. The
  // command must exit with it itself, since death by the signal would read as -1.
  int status;
};

class BootSignalTest : public BootCommandTest, public ::testing::WithParamInterface<SignalStop> {};

TEST_P(BootSignalTest, ASignalStopsAMachineThatWaitsForEverAndLeavesNothing) {
  const SignalStop& c = GetParam();
  // This image does not power off, so nothing but the signal ends the run.
  const std::int64_t id = add_image("wait.iso", BootPlatforms::both, c.split, /*waits=*/true);
  ASSERT_NE(id, 0);
  const std::string serial = _dir / "serial.txt";
  // start() returns while the machine runs; kestrum() would wait for its end and leave no moment
  // to send the signal.
  const pid_t pid = start({"boot", std::to_string(id), "--headless", "--firmware", "bios",
                           "--memory", "256", "--serial", serial});
  // The signal waits until the guest has spoken, so it meets a running machine and not one still
  // being set up.
  ASSERT_TRUE(serial_says(serial, "waiting")) << read_file(_dir / "scratch/err");
  ::kill(pid, c.signal_number);
  const Finished run = finish(pid);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_TRUE(run.err.ends_with("kestrum: Cancelled\n")) << run.err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  const std::optional<BootRecord> last = last_boot(*db, id);
  ASSERT_TRUE(last.has_value());
  // Differs from "powered off", the result when the guest ends by itself, and the record is
  // completed even on a cancelled run.
  EXPECT_EQ(last->result, "stopped");
  EXPECT_NE(last->stopped_at, "");
}

// Two cases cover both signals and both ways of storing, paired rather than crossed.
INSTANTIATE_TEST_SUITE_P(Cases, BootSignalTest,
                         ::testing::Values(SignalStop{"InterruptWhole", SIGINT, false, 130},
                                           SignalStop{"TerminateSplit", SIGTERM, true, 143}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BootCommandTest, WhatIsMissingIsNamedBeforeAnythingStarts) {
  const std::int64_t whole = add_image("whole.iso", BootPlatforms::both, false);
  const std::int64_t split = add_image("split.iso", BootPlatforms::both, true);
  ASSERT_NE(whole, 0);
  ASSERT_NE(split, 0);
  // A PATH with QEMU and none of the rest.
  const std::string qemu_only = _dir / "qemu-only";
  // Holds a link to QEMU and nothing else. As a PATH it lets the search for QEMU succeed and the
  // one for nbdkit fail, which matters for the split item.
  fs::create_directories(qemu_only);
  fs::create_symlink("/usr/bin/qemu-system-x86_64", qemu_only + "/qemu-system-x86_64");
  // Serves twice: as a PATH on which no program is found, and as the folder mounted over QEMU's
  // firmware descriptors. The script itself is not affected, as it calls mount by its full path.
  const std::string empty = _dir / "hidden";
  const std::int64_t bios_only = add_image("bios.iso", BootPlatforms::bios, false);
  const std::int64_t uefi_only = add_image("uefi.iso", BootPlatforms::uefi, false);
  quillfen_test::write_file(_dir / "plain.iso", quillfen_test::iso_image("PLAIN", 4096, 1));
  const std::int64_t plain = KestrumArchive(paths, db, {}).ingest_file(_dir / "plain.iso");
  struct Refusal {
    std::int64_t id;
    std::vector<std::string> options;
    std::vector<std::string> settings;
    // The beginning of the message after "kestrum: ". The memory refusal stops at "asked, "
    // because the free amount that follows depends on the host.
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {whole, {}, {"SEARCH=" + empty}, "Install qemu-system-x86 to start images"},
      {split, {}, {"SEARCH=" + qemu_only}, "Install nbdkit to start split images"},
      {whole,
       {"--firmware", "uefi"},
       {"HIDDEN=" + empty},
       "Install ovmf to start images under UEFI"},
      {whole, {"--memory", "1000000000"}, {}, "Not enough free memory: 1000000000 MiB asked, "},
      {plain, {}, {}, "plain.iso has no boot record\n"},
      {bios_only, {"--firmware", "uefi"}, {}, "bios.iso has no UEFI boot entry\n"},
      {uefi_only, {"--firmware", "bios"}, {}, "uefi.iso has no BIOS boot entry\n"},
  };
  // Taken after the last ingest, so the comparison at the end covers all the refused runs
  // together.
  const auto before = archive_files();
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args = {"boot", std::to_string(refusal.id), "--headless"};
    args.insert(args.end(), refusal.options.begin(), refusal.options.end());
    const Finished run = kestrum(args, refusal.settings);
    EXPECT_EQ(run.status, 1) << refusal.message;
    EXPECT_TRUE(run.err.starts_with("kestrum: " + refusal.message)) << run.err;
    // "Starting" opens the line that a successful start prints, so its absence shows that the
    // refusal came first.
    EXPECT_EQ(run.err.find("Starting"), std::string::npos) << run.err;
  }
  // A refused start leaves no record, so `show` below still says "never".
  EXPECT_FALSE(last_boot(*db, whole).has_value());
  EXPECT_FALSE(last_boot(*db, split).has_value());
  EXPECT_NE(show(whole).find("\nOn Media: none\nLast Started: never\n"), std::string::npos);
  EXPECT_EQ(archive_files(), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Usage errors end with status 2, refusals with 1. No image is stored here, so 2 also shows that
// the options are judged before item 1 is looked for.
TEST_F(BootCommandTest, WrongOptionsAreUsageErrors) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"boot", "1", "--firmware", "coreboot"},
        std::vector<std::string>{"boot", "1", "--memory", "0"},
        std::vector<std::string>{"boot", "one"}}) {
    const Finished run = kestrum(args);
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_TRUE(run.err.ends_with("Run 'kestrum --help' for usage.\n")) << run.err;
  }
}

}  // namespace
}  // namespace kestrum
