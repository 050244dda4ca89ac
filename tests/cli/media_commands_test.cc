// `kestrum media` and `kestrum where` on ext4 images attached to loop devices
// and mounted in this test process's own mount namespace, so that nothing
// mounted here is seen by, or outlives, anything else.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/media/media_text.h"
#include "tests/cli/kestrum_process.h"
#include "tests/support/loop_device.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"

namespace {

using kestrum::cli_test::KestrumProcess;
using kestrum::cli_test::KestrumRun;
using quillfen_test::LoopDevice;
using quillfen_test::TempDir;

using quillfen_test::MiB;

// Gives this process a mount namespace of its own whose mounts do not
// propagate back; false when the kernel refuses.
bool enter_private_mounts() {
  // A new namespace alone is not enough: mounts in it may still be shared with the parent's, so
  // everything from the root down is made private as well. Child processes inherit the namespace,
  // which is how `kestrum` sees the sticks mounted here.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// An ext4 file system on a loop device of its own, mounted at one folder at a
// time; unmounted and detached at the end.
class Stick {
 public:
  // With `uuid`, the file system gets that UUID instead of a new one.
  Stick(const TempDir& dir, const std::string& label, std::int64_t size,
        const std::string& uuid = "", const std::string& image = "")
      : _loop(dir / (image.empty() ? label : image) + ".img", size) {
    // Without a loop device `_made` stays false, and the test then skips with the reason from
    // `refusal`.
    if (_loop.device().empty())
      return;
    // The command goes through a shell, so `label` and `uuid` must each be a single plain word.
    // `-F` keeps mkfs from asking questions, and its exit status alone decides whether the stick
    // is ready.
    const std::string with_uuid = uuid.empty() ? "" : " -U " + uuid;
    _made = std::system(("mkfs.ext4 -q -F -L " + label + with_uuid + " " + _loop.device() +
                         " >/dev/null 2>&1")
                            .c_str()) == 0;
  }
  // This body runs before the `_loop` member is destroyed, so the file system is unmounted before
  // its device is released.
  ~Stick() { unmount(); }
  Stick(const Stick&) = delete;
  Stick& operator=(const Stick&) = delete;

  bool ready() const { return _made; }
  const std::string& refusal() const { return _loop.refusal(); }
  const std::string& device() const { return _loop.device(); }

  // The assertion returns from this helper only, not from the calling test. `_mounted` is set
  // after the mount has succeeded, so a failed mount leaves nothing for `unmount` to undo.
  void mount_at(const std::string& folder) {
    unmount();
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mount(_loop.device().c_str(), folder.c_str(), "ext4", 0, nullptr), 0) << folder;
    _mounted = folder;
  }
  // A lazy unmount takes the folder out of view at once even while a process still has files open
  // there, which one test relies on in the middle of a copy. Clearing the name makes a second call
  // do nothing.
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

// Eight bytes per step: the images run to 160 MiB, and the tests are compiled
// unoptimised under the sanitizers.
std::string random_bytes(std::size_t size, unsigned seed) {
  // The same seed and size give the same bytes on each call, and different seeds keep the items'
  // contents apart.
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; at += sizeof(std::uint64_t)) {
    const std::uint64_t step = random();
    // The last step may be cut short: for 3 MiB + 17 bytes the final 17 are written as 8, 8 and 1.
    // Without the minimum the copy would run past the end of the string.
    std::memcpy(bytes.data() + at, &step, std::min(sizeof step, size - at));
  }
  return bytes;
}

// Gives each test an empty archive, a temporary folder for mount points and images, and helpers
// that run `kestrum` on them. The archive is touched only through the program, so item ids come
// from counting rather than from an index handle.
class MediaCommandsTest : public ::testing::Test {
 protected:
  // A skip in `SetUp` also keeps the test body from running, so no test gets as far as mounting
  // anything outside a private namespace.
  void SetUp() override {
    if (::geteuid() != 0 || !enter_private_mounts())
      GTEST_SKIP() << "needs root and a private mount namespace";
  }

  // Runs kestrum to its end; one still running after a minute is killed and
  // counts as a failure, so that a sync or scan that hangs cannot hang here.
  KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    std::filesystem::create_directories(_dir / "run");
    KestrumProcess process(args, _dir / "run");
    std::optional<KestrumRun> ran = process.wait_within(std::chrono::seconds(60));
    if (!ran) {
      // Positions 2 and 3 are the caller's first two words, behind `--root` and its value. Callers
      // therefore pass at least two words.
      ADD_FAILURE() << "kestrum hung: " << args[2] << " " << args[3];
      return KestrumRun{};
    }
    return *ran;
  }

  // Stores `bytes` as the item `name` (from the folder `from` of the test's
  // own) and returns its id text.
  std::string ingest(const std::string& name, const std::string& bytes,
                     const std::string& from = "") {
    // Two items can share a file name when their sources lie in different folders, which is what
    // `from` is for.
    std::filesystem::create_directories(_dir / from);
    const std::string source = from.empty() ? _dir / name : _dir / (from + "/" + name);
    quillfen_test::write_file(source, bytes);
    const KestrumRun stored = kestrum({"ingest", source});
    EXPECT_EQ(stored.status, 0) << stored.err;
    // Ids are expected to run 1, 2, 3 in a fresh archive, so the count of ingests is the id. This
    // holds as long as a test stores its items through this helper alone.
    ++_items;
    return std::to_string(_items);
  }

  std::string at(const std::string& name) const { return _dir / name; }

  // A stick made in a test body is destroyed before the fixture, so it is unmounted while its
  // image file and mount folder still exist.
  TempDir _dir;
  std::string root = _dir / "root";
  int _items = 0;
};

// This has to be a macro: `GTEST_SKIP` returns from the function it stands in, which must be the
// test body. The do-while makes it a single statement that takes a semicolon.
#define REQUIRE_STICK(stick)                                  \
  do {                                                        \
    if (!(stick).ready())                                     \
      GTEST_SKIP() << "no ext4 stick: " << (stick).refusal(); \
  } while (false)

TEST_F(MediaCommandsTest, SyncScanAndWhereFollowTheMediumByUuid) {
  Stick stick(_dir, "STICK", 64 * MiB);
  REQUIRE_STICK(stick);
  // The names differ only in 1.9 and 1.10, so the scan below can call the first one stale only by
  // comparing numbers; as text, 1.9 would sort after 1.10.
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
  // Checks the checksum files with the standard tool. It runs inside the folder because `sha256sum
  // -c` looks up the listed names relative to where it is started.
  EXPECT_EQ(std::system(("cd " + at("second/isos") + " && sha256sum -c --quiet *.sha256").c_str()),
            0);

  // A copy that is already there is reported and not copied again, so together the two syncs leave
  // three images on the medium.
  ran = kestrum({"media", "sync", "Blue", old_id, other_id, "--dir", "isos"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Already there isos/distro-1.9-amd64.iso: item " + old_id +
                         "\nCopied isos/tools.iso: item " + other_id + "\n");
  ran = kestrum({"media", "list"});
  EXPECT_NE(ran.out.find("Blue  STICK  ext4  "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("  3 images  last seen "), std::string::npos) << ran.out;

  ran = kestrum({"media", "scan", "Blue"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Lines come in path order, which puts 1.10 before 1.9. A stale copy is still intact, so the
  // scan ends with status 0.
  EXPECT_EQ(ran.out, "OK isos/distro-1.10-amd64.iso: item " + new_id +
                         "\nSTALE isos/distro-1.9-amd64.iso: item " + old_id +
                         " has a newer version distro-1.10-amd64.iso\nOK isos/tools.iso: item " +
                         other_id + "\n");

  // One byte changed, one copy deleted, one file the archive does not know.
  std::string damaged = quillfen_test::read_file(at("second/isos/distro-1.10-amd64.iso"));
  // The image is 2 MiB long, so the byte at 1 MiB is inside it; flipping a bit leaves the size as
  // it was and only the digest differs.
  damaged[MiB] = static_cast<char>(damaged[MiB] ^ 1);
  quillfen_test::write_file(at("second/isos/distro-1.10-amd64.iso"), damaged);
  std::filesystem::remove(at("second/isos/tools.iso"));
  // Placed at the top of the stick rather than in `isos`, with an upper-case extension: a scan
  // covers the whole medium, not just the folders that a sync wrote to.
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
  // The state found by the last scan is kept in the index, so the stale mark is still shown with
  // the stick gone.
  ran = kestrum({"where", old_id});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("Blue: isos/distro-1.9-amd64.iso (verified ")) << ran.out;
  EXPECT_TRUE(ran.out.ends_with(", STALE)\n")) << ran.out;
  ran = kestrum({"show", old_id});
  EXPECT_NE(ran.out.find("\nOn Media: Blue ("), std::string::npos) << ran.out;
  // The copy of this item was found missing, so it no longer counts as being on a medium.
  ran = kestrum({"show", other_id});
  EXPECT_NE(ran.out.find("\nOn Media: none\nLast Started: never\nSystem: "), std::string::npos)
      << ran.out;
  // Forgetting a medium does not need it plugged in, and its recorded copies go with it.
  ran = kestrum({"media", "remove", "Blue"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(kestrum({"where", old_id}).out, "Not on any medium\n");
}

TEST_F(MediaCommandsTest, RefusesBeforeCopyingAnything) {
  Stick stick(_dir, "SMALL", 32 * MiB);
  REQUIRE_STICK(stick);
  // At 40 MiB this image cannot fit on the 32 MiB stick, whatever else is there.
  const std::string big = ingest("big.iso", random_bytes(40 * MiB, 4));
  const std::string small = ingest("small.iso", random_bytes(MiB, 5));
  stick.mount_at(at("small"));
  ASSERT_EQ(kestrum({"media", "add", at("small")}).status, 0);
  std::filesystem::create_directories(at("plain"));
  // A file system that is no removable medium, and a folder on the stick that
  // leads off it.
  std::filesystem::create_directories(at("memory"));
  // A tmpfs is a real mount point, so refusing it takes more than the check that something is
  // mounted there.
  ASSERT_EQ(::mount("tmpfs", at("memory").c_str(), "tmpfs", 0, "size=1m"), 0);
  std::filesystem::create_directories(at("outside"));
  std::filesystem::create_symlink(at("outside"), at("small/linked"));
  // Lists names only, not contents. Compared before and after, it shows that no refused command
  // added a file to the archive or took one away.
  const auto archive_files = [this] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> archive_before = archive_files();

  struct Case {
    std::vector<std::string> args;
    std::string message_start;
  };
  // In the first case the small image comes before the one that does not fit, so a sync that
  // checked space item by item would leave a copy of it behind. From the stick, `../x` would be
  // `x` in the test's folder and `../root/isos` the archive's own folder; the checks after the
  // loop look for files there.
  const std::vector<Case> cases = {
      {{"media", "sync", "SMALL", small, big}, "kestrum: Not enough free space on SMALL: "},
      {{"media", "sync", "Red", small}, "kestrum: No medium named Red\n"},
      {{"media", "sync", "SMALL", "99"}, "kestrum: Kestrum item not found: 99\n"},
      {{"media", "add", at("small"), "--name", "Again"},
       "kestrum: This medium is already registered as SMALL\n"},
      {{"media", "add", at("plain")}, "kestrum: Nothing is mounted at " + at("plain") + "\n"},
      {{"media", "remove", "Red"}, "kestrum: No medium named Red\n"},
      {{"media", "add", "/"}, "kestrum: Not a removable medium: /\n"},
      {{"media", "add", at("memory")}, "kestrum: Not a removable medium: " + at("memory") + "\n"},
      {{"media", "sync", "SMALL", small, "--dir", "../x"},
       "kestrum: Not a folder on SMALL: ../x\n"},
      {{"media", "sync", "SMALL", small, "--dir", "../root/isos"},
       "kestrum: Not a folder on SMALL: ../root/isos\n"},
      {{"media", "sync", "SMALL", small, "--dir", "isos/../../x"},
       "kestrum: Not a folder on SMALL: isos/../../x\n"},
      {{"media", "sync", "SMALL", small, "--dir", at("outside")},
       "kestrum: Not a folder on SMALL: " + at("outside") + "\n"},
      {{"media", "sync", "SMALL", small, "--dir", "linked"},
       "kestrum: Not a folder on SMALL: linked\n"},
      {{"media", "sync", "SMALL", small, "--dir", "linked/deeper"},
       "kestrum: Not a folder on SMALL: linked/deeper\n"},
  };
  for (const Case& c : cases) {
    const KestrumRun ran = kestrum(c.args);
    EXPECT_EQ(ran.status, 1) << c.args[2];
    // Only the start is compared, because the message about free space goes on with text that is
    // not fixed here.
    EXPECT_TRUE(ran.err.starts_with(c.message_start)) << ran.err;
    EXPECT_EQ(ran.out, "");
  }
  // Nothing may have been written at the places the refused commands named: the stick itself, the
  // folder above it, and the folder that the link leads to.
  EXPECT_FALSE(std::filesystem::exists(at("small/small.iso")));
  EXPECT_FALSE(std::filesystem::exists(at("x")));
  EXPECT_TRUE(std::filesystem::is_empty(at("outside")));
  EXPECT_EQ(archive_files(), archive_before);
  EXPECT_EQ(kestrum({"where", small}).out, "Not on any medium\n");
  ::umount2(at("memory").c_str(), MNT_DETACH);

  stick.unmount();
  // The medium is still registered, so the refusal is about the missing mount and not about an
  // unknown name.
  const KestrumRun unplugged = kestrum({"media", "sync", "SMALL", small});
  EXPECT_EQ(unplugged.status, 1);
  EXPECT_EQ(unplugged.err, "kestrum: Medium SMALL is not mounted\n");
}

TEST_F(MediaCommandsTest, CancelDuringSyncLeavesNoCopyUnderTheFinalNameAndNothingRecorded) {
  Stick stick(_dir, "SLOW", 400 * MiB);
  REQUIRE_STICK(stick);
  // The image is large so that the copy lasts long enough to be caught in progress.
  const std::string id = ingest("large.iso", random_bytes(160 * MiB, 6));
  stick.mount_at(at("slow"));
  ASSERT_EQ(kestrum({"media", "add", at("slow")}).status, 0);

  std::filesystem::create_directories(_dir / "sync");
  // Started directly rather than through `kestrum`, which would wait for the end. It has an output
  // folder of its own, apart from the one the helper uses.
  KestrumProcess sync({"--root", root, "media", "sync", "SLOW", id}, _dir / "sync");
  const std::string partial = at("slow/.large.iso.kestrum-partial");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends when the partial file appears, when the sync has ended, or after a minute, whichever is
  // first. The assertion that follows sorts out which: without the partial file there is nothing
  // left to cancel.
  while (!std::filesystem::exists(partial) && sync.running() &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_TRUE(std::filesystem::exists(partial)) << "the copy ended before it could be cancelled";
  sync.send(SIGINT);
  const KestrumRun ran = sync.wait();
  // By shell convention 130 is 128 plus 2, the number of SIGINT. The program must catch the signal
  // and exit by itself, as death by the signal would be recorded as status -1.
  EXPECT_EQ(ran.status, 130) << ran.err;
  EXPECT_FALSE(std::filesystem::exists(at("slow/large.iso")));
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(kestrum({"where", id}).out, "Not on any medium\n");
}

TEST_F(MediaCommandsTest, SyncRefusesLinksAndSpecialFilesAtEveryNameItNeeds) {
  Stick stick(_dir, "HOSTILE", 32 * MiB);
  REQUIRE_STICK(stick);
  const std::string bytes = random_bytes(MiB, 7);
  const std::string id = ingest("small.iso", bytes);
  stick.mount_at(at("stick"));
  ASSERT_EQ(kestrum({"media", "add", at("stick")}).status, 0);
  std::filesystem::create_directories(at("outside"));
  const std::string victim = at("outside/victim");
  quillfen_test::write_file(victim, "not to be touched");

  // Stands for what is put in the way: a link to a file outside the stick, a FIFO, a folder where
  // a file belongs, or a folder link that leads into the archive's own store.
  enum class Kind { link_out, fifo, folder, folder_link_into_archive };
  struct Case {
    std::string name;  // on the stick
    Kind kind;
    std::string dir;
  };
  // A sync of one image uses four names: the image, its checksum file, and a hidden partial file
  // for each. Both partial names are tried with a link and with a FIFO.
  const std::vector<Case> cases = {
      {".small.iso.kestrum-partial", Kind::link_out, ""},
      {".small.iso.kestrum-partial", Kind::fifo, ""},
      {"small.iso.sha256", Kind::link_out, ""},
      {".small.iso.sha256.kestrum-partial", Kind::link_out, ""},
      {".small.iso.sha256.kestrum-partial", Kind::fifo, ""},
      {"small.iso", Kind::link_out, ""},
      {"small.iso", Kind::fifo, ""},
      {"small.iso", Kind::folder, ""},
      {"isos/small.iso", Kind::fifo, "isos"},
      {"isos", Kind::folder_link_into_archive, "isos"},
  };
  for (const Case& c : cases) {
    // Creating the parent makes `isos` for the entry inside it; for entries at the top it is the
    // stick, which already exists.
    const std::string entry = at("stick/" + c.name);
    std::filesystem::create_directories(std::filesystem::path(entry).parent_path());
    // Opening a FIFO can block until something opens its other end, so a sync that simply opened
    // the name might hang; the time limit in `kestrum` would turn that into a failure.
    if (c.kind == Kind::link_out)
      std::filesystem::create_symlink(victim, entry);
    else if (c.kind == Kind::fifo)
      ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0) << entry;
    else if (c.kind == Kind::folder)
      std::filesystem::create_directory(entry);
    else
      std::filesystem::create_directory_symlink(root + "/isos", entry);

    std::vector<std::string> args = {"media", "sync", "HOSTILE", id};
    if (!c.dir.empty())
      args.insert(args.end(), {"--dir", c.dir});
    const KestrumRun ran = kestrum(args);
    EXPECT_EQ(ran.status, 1) << c.name;
    // A bad folder is reported by the folder's name, a bad file by its path on the stick.
    const std::string expected = c.kind == Kind::folder_link_into_archive
                                     ? "kestrum: Not a folder on HOSTILE: " + c.dir + "\n"
                                     : "kestrum: Not a regular file on HOSTILE: " + c.name + "\n";
    EXPECT_EQ(ran.err, expected) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_TRUE(quillfen_test::read_file(victim) == "not to be touched") << c.name;
    // Counts the entries next to the link's target: just the victim, so nothing was created beside
    // it either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(at("outside")),
                            std::filesystem::directory_iterator()),
              1)
        << c.name;
    // These two lines matter most for the folder link, through which a sync would write a checksum
    // file into the archive or replace the stored image itself.
    EXPECT_FALSE(std::filesystem::exists(root + "/isos/small.iso.sha256")) << c.name;
    EXPECT_EQ(quillfen_test::read_file(root + "/isos/small.iso"), bytes) << c.name;
    EXPECT_EQ(kestrum({"where", id}).out, "Not on any medium\n") << c.name;
    // Each case starts from an empty stick.
    for (const auto& left : std::filesystem::directory_iterator(at("stick")))
      if (left.path().filename() != "lost+found")
        std::filesystem::remove_all(left.path());
  }

  // With the way clear the same sync goes through; a leftover partial file
  // that is a hard link to another file on the stick is replaced, not
  // written through.
  quillfen_test::write_file(at("stick/keep.bin"), "kept");
  std::filesystem::create_directories(at("stick/isos"));
  // Both names now lead to the same data, so writing into the existing partial file would change
  // `keep.bin` too. It has to be replaced by a new file for the content check below to pass.
  std::filesystem::create_hard_link(at("stick/keep.bin"),
                                    at("stick/isos/.small.iso.kestrum-partial"));
  const KestrumRun ran = kestrum({"media", "sync", "HOSTILE", id, "--dir", "isos"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Copied isos/small.iso: item " + id + "\n");
  EXPECT_EQ(quillfen_test::read_file(at("stick/isos/small.iso")), bytes);
  EXPECT_EQ(quillfen_test::read_file(at("stick/keep.bin")), "kept");
  EXPECT_FALSE(std::filesystem::exists(at("stick/isos/.small.iso.kestrum-partial")));
}

TEST_F(MediaCommandsTest, ScanShowsLinksAndSpecialFilesForWhatTheyAreAndEscapesNames) {
  Stick stick(_dir, "MIXED", 32 * MiB);
  REQUIRE_STICK(stick);
  const std::string first = ingest("a.iso", random_bytes(MiB, 8));
  // Kept in a variable because the same bytes are written to the stick by hand below, without a
  // sync.
  const std::string second_bytes = random_bytes(MiB / 2, 9);
  const std::string second = ingest("b.iso", second_bytes);
  stick.mount_at(at("mixed"));
  ASSERT_EQ(kestrum({"media", "add", at("mixed")}).status, 0);
  ASSERT_EQ(kestrum({"media", "sync", "MIXED", first, "--dir", "isos"}).status, 0);

  // The recorded copy becomes a link to the archive's own stored file, which
  // holds exactly the right bytes; beside it a link out, a link to itself, a
  // FIFO, a folder link that loops, and a copy under a name that would act
  // on a terminal.
  std::filesystem::remove(at("mixed/isos/a.iso"));
  // Following this link would give the right digest, so only looking at the entry itself can tell
  // that the copy is gone.
  std::filesystem::create_symlink(root + "/isos/a.iso", at("mixed/isos/a.iso"));
  std::filesystem::create_symlink(root + "/isos/b.iso", at("mixed/evil.iso"));
  std::filesystem::create_symlink("loop.iso", at("mixed/loop.iso"));
  ASSERT_EQ(::mkfifo(at("mixed/pipe.iso").c_str(), 0644), 0);
  // A link to its own folder: a scan that followed it would enter the same folder again and again.
  std::filesystem::create_directory_symlink(".", at("mixed/round"));
  // The name holds a line break and an escape character. The hex escape ends at the dot, since
  // that is not a hex digit.
  quillfen_test::write_file(at("mixed/bad\nname\x1b.iso"), second_bytes);

  KestrumRun ran = kestrum({"media", "scan", "MIXED"});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.err, "");
  // The hand-placed copy is recognised by its content and credited to item 2 despite its name,
  // which is printed escaped so that it stays on one line. The folder link `round` gets no line,
  // as no recorded copy lies behind it.
  EXPECT_EQ(ran.out, "OK bad\\nname\\x1b.iso: item " + second +
                         "\n"
                         "LINK evil.iso\n"
                         "LINK isos/a.iso: in place of item " +
                         first +
                         "\n"
                         "LINK loop.iso\n"
                         "NOT A FILE pipe.iso\n");
  ran = kestrum({"where", first});
  // The link does not count as the copy, so the index has the recorded path as missing even though
  // something by that name exists.
  EXPECT_TRUE(ran.out.starts_with("MIXED: isos/a.iso (verified ")) << ran.out;
  EXPECT_TRUE(ran.out.ends_with(", MISSING)\n")) << ran.out;
  ran = kestrum({"where", second});
  // The scan has recorded a copy that no sync made, and the name is escaped in this output as
  // well.
  EXPECT_TRUE(ran.out.starts_with("MIXED: bad\\nname\\x1b.iso (verified ")) << ran.out;
  EXPECT_TRUE(ran.out.ends_with(", OK)\n")) << ran.out;

  // A folder on the way to a recorded copy that became a link.
  std::filesystem::remove_all(at("mixed/isos"));
  // The target folder does hold an `a.iso` with the right bytes, yet the scan must not go through
  // the link: it names the link and reports the copy behind it as missing.
  std::filesystem::create_directory_symlink(root + "/isos", at("mixed/isos"));
  ran = kestrum({"media", "scan", "MIXED"});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_NE(ran.out.find("\nLINK isos\nMISSING isos/a.iso: item " + first + "\n"),
            std::string::npos)
      << ran.out;
}

TEST_F(MediaCommandsTest, TwoItemsOfOneNameNeverShareACopy) {
  Stick stick(_dir, "SHARED", 32 * MiB);
  REQUIRE_STICK(stick);
  // The same file name from two source folders with different seeds: two items that would land on
  // the same path of the medium.
  const std::string first = ingest("same.iso", random_bytes(MiB, 10), "one");
  const std::string second = ingest("same.iso", random_bytes(MiB, 11), "two");
  stick.mount_at(at("shared"));
  ASSERT_EQ(kestrum({"media", "add", at("shared")}).status, 0);

  // The same message is expected in two situations: both items in one sync, and a sync of the
  // second when the first is already recorded at that path.
  const std::string refusal =
      "kestrum: Item " + second + " would replace item " + first + " at same.iso on SHARED\n";
  KestrumRun ran = kestrum({"media", "sync", "SHARED", first, second});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, refusal);
  EXPECT_EQ(ran.out, "");
  // The clash is found before copying starts, so not even the first item has been written.
  EXPECT_FALSE(std::filesystem::exists(at("shared/same.iso")));

  ASSERT_EQ(kestrum({"media", "sync", "SHARED", first}).status, 0);
  ran = kestrum({"media", "sync", "SHARED", second});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, refusal);
  // Another folder gives the second item a path of its own, so both can be on one medium.
  ran = kestrum({"media", "sync", "SHARED", second, "--dir", "other"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "Copied other/same.iso: item " + second + "\n");

  EXPECT_TRUE(kestrum({"where", first}).out.starts_with("SHARED: same.iso (verified "));
  EXPECT_TRUE(kestrum({"where", second}).out.starts_with("SHARED: other/same.iso (verified "));
  ran = kestrum({"media", "scan", "SHARED"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "OK other/same.iso: item " + second + "\nOK same.iso: item " + first + "\n");

  // A copy of the second put where the first is recorded is the second.
  std::filesystem::copy_file(at("shared/other/same.iso"), at("shared/same.iso"),
                             std::filesystem::copy_options::overwrite_existing);
  ran = kestrum({"media", "scan", "SHARED"});
  // What a file is follows from its content, not from what was recorded at its path. The second
  // item now has two good copies and the first has none.
  EXPECT_EQ(ran.out, "OK other/same.iso: item " + second + "\nOK same.iso: item " + second + "\n");
  EXPECT_EQ(kestrum({"where", first}).out, "Not on any medium\n");
}

TEST_F(MediaCommandsTest, AUuidOnTwoMountedFileSystemsFindsNeither) {
  const std::string uuid = "6b1c0f5e-2a49-4d0e-9c1a-3f5d7e8b9a01";
  Stick stick(_dir, "TWIN", 32 * MiB, uuid);
  REQUIRE_STICK(stick);
  // The image file gets another name because both sticks carry the same label, which would
  // otherwise name the same file.
  Stick copy(_dir, "TWIN", 32 * MiB, uuid, "copy");
  REQUIRE_STICK(copy);
  const std::string id = ingest("twin.iso", random_bytes(MiB, 12));
  stick.mount_at(at("twin"));
  ASSERT_EQ(kestrum({"media", "add", at("twin")}).status, 0);
  // Mounted only after the registration, so the UUID was still unambiguous when the medium was
  // added.
  copy.mount_at(at("copy"));

  const std::string refusal =
      "kestrum: Two mounted file systems carry the UUID of TWIN: " + stick.device() + ", " +
      copy.device() + "\n";
  // Reading is refused as well as writing, because a scan of the wrong twin would record false
  // states.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"media", "sync", "TWIN", id}, {"media", "scan", "TWIN"}}) {
    const KestrumRun ran = kestrum(args);
    EXPECT_EQ(ran.status, 1) << args[1];
    EXPECT_EQ(ran.err, refusal);
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(at("twin/twin.iso")));
  EXPECT_FALSE(std::filesystem::exists(at("copy/twin.iso")));

  // With one of the two gone the UUID points to a single file system again, and the same sync
  // works without registering anew.
  copy.unmount();
  const KestrumRun ran = kestrum({"media", "sync", "TWIN", id});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(std::filesystem::exists(at("twin/twin.iso")));
}

// What happens to the medium or the item while a sync copies: the copy is
// then neither recorded nor left on the medium, hidden or not.
TEST_F(MediaCommandsTest, ASyncWhoseMediumOrItemGoesAwayLeavesNothingBehind) {
  // `what` does three jobs: it selects the action, labels failures and names the source folder of
  // the item. `where_err` is empty when the item still exists and `where` should answer normally.
  struct Case {
    std::string what;
    std::string out;  // "{id}" stands for the item's id
    std::string err;
    int status;
    std::string where_err;
  };
  // Losing the medium is an error with status 1. An item removed during its sync is reported on
  // standard output with status 0, and only then does `where` no longer know the id.
  const std::vector<Case> cases = {
      {"unmount lazily", "", "kestrum: The medium GONE went away during the copy\n", 1, ""},
      {"remove the item", "Removed large.iso: item {id} left the archive during the sync\n", "", 0,
       "kestrum: Kestrum item not found: {id}\n"},
  };
  Stick stick(_dir, "GONE", 400 * MiB);
  REQUIRE_STICK(stick);
  std::vector<std::string> ids;
  // The seed grows with the number of ids, 13 and then 14, so the two images share a name but not
  // their content.
  for (const Case& c : cases)
    ids.push_back(ingest("large.iso", random_bytes(160 * MiB, 13 + ids.size()), c.what));
  stick.mount_at(at("gone"));
  ASSERT_EQ(kestrum({"media", "add", at("gone")}).status, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& id = ids[i];
    std::filesystem::create_directories(_dir / "sync");
    KestrumProcess sync({"--root", root, "media", "sync", "GONE", id}, _dir / "sync");
    const std::string partial = at("gone/.large.iso.kestrum-partial");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The action below makes sense only in the middle of a copy, so this waits for the partial
    // file and gives up when the sync ends or a minute has passed.
    while (!std::filesystem::exists(partial) && sync.running() &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(std::filesystem::exists(partial)) << c.what << ": the copy ended too soon";
    // The lazy unmount works although the sync has files open. The sync can go on writing to the
    // detached file system, so it has to notice by other means that the medium is gone.
    if (c.what == "unmount lazily")
      stick.unmount();
    else
      ASSERT_EQ(kestrum({"remove", id}).status, 0);
    const std::optional<KestrumRun> ran = sync.wait_within(std::chrono::seconds(60));
    ASSERT_TRUE(ran) << c.what << ": the sync hung";
    EXPECT_EQ(ran->status, c.status) << c.what << ": " << ran->err;
    std::string out = c.out;
    // The placeholder "{id}" is 4 characters long; a text without it is left as it is.
    if (const std::size_t at_id = out.find("{id}"); at_id != std::string::npos)
      out.replace(at_id, 4, id);
    EXPECT_EQ(ran->out, out) << c.what;
    EXPECT_EQ(ran->err, c.err) << c.what;

    // Back again: nothing of the copy is there, hidden or not, and nothing
    // is recorded.
    stick.mount_at(at("gone"));
    // Mounting again shows what is really on the file system, including anything written after it
    // was detached. `lost+found` comes from mkfs, so it is the one name expected.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(at("gone")))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"lost+found"}) << c.what;
    const KestrumRun where = kestrum({"where", id});
    EXPECT_EQ(where.out, c.where_err.empty() ? "Not on any medium\n" : "") << c.what;
    std::string where_err = c.where_err;
    if (const std::size_t at_id = where_err.find("{id}"); at_id != std::string::npos)
      where_err.replace(at_id, 4, id);
    EXPECT_EQ(where.err, where_err) << c.what;
    // The two spaces in front keep a count such as "10 images" from matching.
    EXPECT_NE(kestrum({"media", "list"}).out.find("  0 images  "), std::string::npos) << c.what;
  }
}

TEST(MediaRulesTest, FatRefusalFollowsTheFileSystemTypeAndTheLimit) {
  kestrum::ItemRow item;
  item.name = "huge.iso";
  struct Case {
    std::string fs_type;
    std::int64_t size;
    bool refused;
  };
  // The limit is 4294967295 bytes, which is 2^32 - 1: that size is still accepted and one byte
  // more is refused. The larger size is fine on exfat and ext4, so the file system type counts and
  // not the size alone.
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
  // Numbers are compared by value, so 12.10 is newer than 12.9, and 007 equals 7 and is not newer.
  // Names whose other text differs, such as arm64 and amd64 or fedora and debian, are not versions
  // of each other, whatever their numbers.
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
  // One copy in each of three states. OK and STALE copies are both readable and get listed, while
  // the CORRUPT one is left out; the time shown is the later field, not "t0".
  const std::vector<PlacementRecord> placements = {
      {1, 5, "a.iso", "t0", "2026-01-02T03:04:05Z", "OK", "Blue"},
      {2, 5, "b.iso", "t0", "2026-02-02T03:04:05Z", "CORRUPT", "Red"},
      {3, 5, "c.iso", "t0", "2026-03-02T03:04:05Z", "STALE", "Grey"},
  };
  EXPECT_EQ(kestrum::on_media_line(placements),
            "On Media: Blue (2026-01-02T03:04:05Z), Grey (2026-03-02T03:04:05Z)");
  // A medium with nothing but a corrupt copy reads the same as no medium at all.
  EXPECT_EQ(kestrum::on_media_line({placements[1]}), "On Media: none");
}

}  // namespace
