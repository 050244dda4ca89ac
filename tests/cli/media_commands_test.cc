// `kestrum media` and `kestrum where` on ext4 images attached to loop devices
// and mounted in this test process's own mount namespace, so that nothing
// mounted here is seen by, or outlives, anything else.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/media/media_text.h"
#include "tests/cli/kestrum_process.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_files.h"

namespace {

using kestrum::cli_test::KestrumProcess;
using kestrum::cli_test::KestrumRun;
using quillfen_test::LoopDevice;
using quillfen_test::TempDir;

constexpr std::int64_t MiB = 1048576;

// Gives this process a mount namespace of its own whose mounts do not
// propagate back; false when the kernel refuses.
bool enter_private_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// An ext4 file system on a loop device of its own, mounted at one folder at a
// time; unmounted and detached at the end.
class Stick {
 public:
  Stick(const TempDir& dir, const std::string& label, std::int64_t size)
      : _loop(dir / (label + ".img"), size) {
    if (_loop.device().empty())
      return;
    _made =
        std::system(
            ("mkfs.ext4 -q -F -L " + label + " " + _loop.device() + " >/dev/null 2>&1").c_str()) ==
        0;
  }
  ~Stick() { unmount(); }
  Stick(const Stick&) = delete;
  Stick& operator=(const Stick&) = delete;

  bool ready() const { return _made; }
  const std::string& refusal() const { return _loop.refusal(); }

  void mount_at(const std::string& folder) {
    unmount();
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mount(_loop.device().c_str(), folder.c_str(), "ext4", 0, nullptr), 0) << folder;
    _mounted = folder;
  }
  void unmount() {
    if (!_mounted.empty())
      ::umount2(_mounted.c_str(), MNT_DETACH);
    _mounted.clear();
  }

 private:
  LoopDevice _loop;
  bool _made = false;
  std::string _mounted;
};

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random());
  return bytes;
}

class MediaCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !enter_private_mounts())
      GTEST_SKIP() << "needs root and a private mount namespace";
  }

  KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    std::filesystem::create_directories(_dir / "run");
    return kestrum::cli_test::run_kestrum(args, _dir / "run");
  }

  // Stores `bytes` as the item `name` and returns its id text.
  std::string ingest(const std::string& name, const std::string& bytes) {
    const std::string source = _dir / name;
    quillfen_test::write_file(source, bytes);
    const KestrumRun stored = kestrum({"ingest", source});
    EXPECT_EQ(stored.status, 0) << stored.err;
    ++_items;
    return std::to_string(_items);
  }

  std::string at(const std::string& name) const { return _dir / name; }

  TempDir _dir;
  std::string root = _dir / "root";
  int _items = 0;
};

#define REQUIRE_STICK(stick)                                  \
  do {                                                        \
    if (!(stick).ready())                                     \
      GTEST_SKIP() << "no ext4 stick: " << (stick).refusal(); \
  } while (false)

TEST_F(MediaCommandsTest, SyncScanAndWhereFollowTheMediumByUuid) {
  Stick stick(_dir, "STICK", 64 * MiB);
  REQUIRE_STICK(stick);
  const std::string old_id = ingest("distro-1.9-amd64.iso", random_bytes(3 * MiB + 17, 1));
  const std::string new_id = ingest("distro-1.10-amd64.iso", random_bytes(2 * MiB, 2));
  const std::string other_id = ingest("tools.iso", random_bytes(MiB, 3));

  stick.mount_at(at("first"));
  KestrumRun ran = kestrum({"media", "add", at("first"), "--name", "Blue"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");

  // The same file system at another place is found by its UUID.
  stick.mount_at(at("second"));
  ran = kestrum({"media", "sync", "Blue", old_id, new_id, "--dir", "isos"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Copied isos/distro-1.9-amd64.iso: item " + old_id +
                         "\nCopied isos/distro-1.10-amd64.iso: item " + new_id + "\n");
  EXPECT_EQ(std::system(("cd " + at("second/isos") + " && sha256sum -c --quiet *.sha256").c_str()),
            0);

  ran = kestrum({"media", "sync", "Blue", old_id, other_id, "--dir", "isos"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Already there isos/distro-1.9-amd64.iso: item " + old_id +
                         "\nCopied isos/tools.iso: item " + other_id + "\n");
  ran = kestrum({"media", "list"});
  EXPECT_NE(ran.out.find("Blue  STICK  ext4  "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("  3 images  last seen "), std::string::npos) << ran.out;

  ran = kestrum({"media", "scan", "Blue"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "OK isos/distro-1.10-amd64.iso: item " + new_id +
                         "\nSTALE isos/distro-1.9-amd64.iso: item " + old_id +
                         " has a newer version distro-1.10-amd64.iso\nOK isos/tools.iso: item " +
                         other_id + "\n");

  // One byte changed, one copy deleted, one file the archive does not know.
  std::string damaged = quillfen_test::read_file(at("second/isos/distro-1.10-amd64.iso"));
  damaged[MiB] = static_cast<char>(damaged[MiB] ^ 1);
  quillfen_test::write_file(at("second/isos/distro-1.10-amd64.iso"), damaged);
  std::filesystem::remove(at("second/isos/tools.iso"));
  quillfen_test::write_file(at("second/found.ISO"), "not in the archive");
  ran = kestrum({"media", "scan", "Blue"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.out.find("UNKNOWN found.ISO\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("CORRUPT isos/distro-1.10-amd64.iso: expected "), std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find(" of item " + new_id + ", got "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("MISSING isos/tools.iso: item " + other_id + "\n"), std::string::npos)
      << ran.out;

  // Unplugged: the index alone answers.
  stick.unmount();
  ran = kestrum({"where", old_id});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("Blue: isos/distro-1.9-amd64.iso (verified ")) << ran.out;
  EXPECT_TRUE(ran.out.ends_with(", STALE)\n")) << ran.out;
  ran = kestrum({"show", old_id});
  EXPECT_NE(ran.out.find("\nOn Media: Blue ("), std::string::npos) << ran.out;
  ran = kestrum({"show", other_id});
  EXPECT_NE(ran.out.find("\nOn Media: none\nLast Started: never\nSystem: "), std::string::npos)
      << ran.out;
  ran = kestrum({"media", "remove", "Blue"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(kestrum({"where", old_id}).out, "Not on any medium\n");
}

TEST_F(MediaCommandsTest, RefusesBeforeCopyingAnything) {
  Stick stick(_dir, "SMALL", 32 * MiB);
  REQUIRE_STICK(stick);
  const std::string big = ingest("big.iso", random_bytes(40 * MiB, 4));
  const std::string small = ingest("small.iso", random_bytes(MiB, 5));
  stick.mount_at(at("small"));
  ASSERT_EQ(kestrum({"media", "add", at("small")}).status, 0);
  std::filesystem::create_directories(at("plain"));

  struct Case {
    std::vector<std::string> args;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {{"media", "sync", "SMALL", small, big}, "kestrum: Not enough free space on SMALL: "},
      {{"media", "sync", "Red", small}, "kestrum: No medium named Red\n"},
      {{"media", "sync", "SMALL", "99"}, "kestrum: Kestrum item not found\n"},
      {{"media", "add", at("small"), "--name", "Again"},
       "kestrum: This medium is already registered as SMALL\n"},
      {{"media", "add", at("plain")}, "kestrum: Nothing is mounted at " + at("plain") + "\n"},
      {{"media", "remove", "Red"}, "kestrum: No medium named Red\n"},
  };
  for (const Case& c : cases) {
    const KestrumRun ran = kestrum(c.args);
    EXPECT_EQ(ran.status, 1) << c.args[2];
    EXPECT_TRUE(ran.err.starts_with(c.message_start)) << ran.err;
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(at("small/small.iso")));

  stick.unmount();
  const KestrumRun unplugged = kestrum({"media", "sync", "SMALL", small});
  EXPECT_EQ(unplugged.status, 1);
  EXPECT_EQ(unplugged.err, "kestrum: Medium SMALL is not mounted\n");
}

TEST_F(MediaCommandsTest, CancelDuringSyncLeavesNoCopyUnderTheFinalNameAndNothingRecorded) {
  Stick stick(_dir, "SLOW", 400 * MiB);
  REQUIRE_STICK(stick);
  const std::string id = ingest("large.iso", random_bytes(160 * MiB, 6));
  stick.mount_at(at("slow"));
  ASSERT_EQ(kestrum({"media", "add", at("slow")}).status, 0);

  std::filesystem::create_directories(_dir / "sync");
  KestrumProcess sync({"--root", root, "media", "sync", "SLOW", id}, _dir / "sync");
  const std::string partial = at("slow/.large.iso.kestrum-partial");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(partial) && sync.running() &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(std::filesystem::exists(partial)) << "the copy ended before it could be cancelled";
  sync.send(SIGINT);
  const KestrumRun ran = sync.wait();
  EXPECT_EQ(ran.status, 130) << ran.err;
  EXPECT_FALSE(std::filesystem::exists(at("slow/large.iso")));
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(kestrum({"where", id}).out, "Not on any medium\n");
}

TEST(MediaRulesTest, FatRefusalFollowsTheFileSystemTypeAndTheLimit) {
  kestrum::ItemRow item;
  item.name = "huge.iso";
  struct Case {
    std::string fs_type;
    std::int64_t size;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"vfat", 4294967296, true},
                                         {"msdos", 4294967296, true},
                                         {"vfat", 4294967295, false},
                                         {"exfat", 4294967296, false},
                                         {"ext4", 4294967296, false}}) {
    item.file_size = c.size;
    const auto refusal = kestrum::fat_refusal(c.fs_type, "Green", item);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.fs_type << " " << c.size;
    if (c.refused) {
      EXPECT_EQ(*refusal, "Too large for FAT32 on Green: huge.iso");
    }
  }
}

TEST(MediaRulesTest, NewerVersionComparesTheNumbersOfNamesOfOneShape) {
  struct Case {
    std::string newer;
    std::string older;
    bool is_newer;
  };
  for (const Case& c : std::vector<Case>{
           {"debian-12.2.0-amd64.iso", "debian-12.1.0-amd64.iso", true},
           {"debian-12.10.0-amd64.iso", "debian-12.9.0-amd64.iso", true},
           {"debian-12.1.0-amd64.iso", "debian-12.2.0-amd64.iso", false},
           {"debian-12.1.0-amd64.iso", "debian-12.1.0-amd64.iso", false},
           {"debian-12.2.0-arm64.iso", "debian-12.1.0-amd64.iso", false},
           {"fedora-40.iso", "debian-12.iso", false},
           {"tool-007.iso", "tool-7.iso", false},
       })
    EXPECT_EQ(kestrum::is_newer_version(c.newer, c.older), c.is_newer) << c.newer << " " << c.older;
}

TEST(MediaRulesTest, OnMediaLineNamesTheGoodCopies) {
  using kestrum::PlacementRecord;
  EXPECT_EQ(kestrum::on_media_line({}), "On Media: none");
  const std::vector<PlacementRecord> placements = {
      {1, 5, "a.iso", "t0", "2026-01-02T03:04:05Z", "OK", "Blue"},
      {2, 5, "b.iso", "t0", "2026-02-02T03:04:05Z", "CORRUPT", "Red"},
      {3, 5, "c.iso", "t0", "2026-03-02T03:04:05Z", "STALE", "Grey"},
  };
  EXPECT_EQ(kestrum::on_media_line(placements),
            "On Media: Blue (2026-01-02T03:04:05Z), Grey (2026-03-02T03:04:05Z)");
  EXPECT_EQ(kestrum::on_media_line({placements[1]}), "On Media: none");
}

}  // namespace
