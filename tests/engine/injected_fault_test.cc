// Flush and read errors and a full disk, injected through the engine's
// file-system calls at exact steps: the operation fails with the system's
// message and leaves the archive as it was, with nothing recorded (but the
// failed verification or drive write) and no stray file.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "engine/basics/file_ops.h"
#include "engine/kestrum_archive.h"
#include "index/media_table.h"
#include "index/write_table.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/fault_helpers.h"
#include "tests/engine/faulty_file_ops.h"
#include "tests/support/loop_device.h"
#include "tests/support/presented_drives.h"
#include "tests/support/private_mounts.h"

namespace kestrum::engine_test {
namespace {

constexpr std::int64_t WHOLE_SIZE = 300000;
constexpr std::int64_t SPLIT_SIZE = 2 * MiB + 5;

// An archive with a whole and a split item, and the images src/disc.iso
// (whole) and src/big.iso (split at MiB) that the failing ingests store.
class InjectedFaultTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const std::string whole = pattern_bytes(WHOLE_SIZE, 21);
    const std::string split = pattern_bytes(SPLIT_SIZE, 22);
    alpha = engine(MiB).ingest_file(source("alpha.iso", whole), std::nullopt, 1);
    beta = engine(MiB).ingest_file(source("beta.iso", split), std::nullopt, 1);
    earlier = {{alpha, whole}, {beta, split}};
    source("disc.iso", pattern_bytes(WHOLE_SIZE, 23));
    source("big.iso", pattern_bytes(SPLIT_SIZE, 24));
    ASSERT_EQ(::mkdir(scratch().c_str(), 0755), 0);
    messages.clear();
  }

 public:
  // The engine that makes its calls through `ops`.
  KestrumArchive faulty_engine() { return engine(MiB, ops, quillfen_test::source_of(drives)); }

  // `folder` as the kernel names it in descriptors.
  std::string real(const std::string& folder) const {
    return resolved_path(folder).value_or(folder);
  }

  std::string scratch() const { return dir / "scratch"; }
  std::string out() const { return dir / "out"; }
  std::string stored_file(std::int64_t item) const { return db->get_item(item)->stored_path; }
  std::string second_part(std::int64_t item) const { return db->get_parts(item).at(1).part_path; }

  // Puts an older image under `name` in out, which a failed rebuild must keep.
  void old_output(const std::string& name) {
    ASSERT_EQ(::mkdir(out().c_str(), 0755), 0);
    write_file(out() + "/" + name, "an older image");
  }

  // A small tmpfs at dir/medium, mounted in this process's own mount
  // namespace and registered as the medium "Test".
  void mount_medium() {
    std::filesystem::create_directories(dir / "medium");
    medium_path = std::filesystem::canonical(dir / "medium").string();
    if (!quillfen_test::mount_private_tmpfs(MEDIUM_SOURCE, medium_path))
      GTEST_SKIP() << "needs root and a private mount namespace";
    medium = MediumRecord{0, "Test", "uuid-1", "", "ext4", 0, 0, "", "", "t0", "t0"};
    medium.id = add_medium(*db, medium);
  }
  void sync_to_medium(std::int64_t id) {
    faulty_engine().sync_to_medium(medium, MountedMedium{medium_path, MEDIUM_SOURCE, medium},
                                   "isos", {item(id)}, {}, {});
  }
  std::vector<std::string> medium_files() const { return relative_entries(medium_path); }

  // A loop device presented as a USB stick.
  void attach_stick() {
    stick = std::make_unique<quillfen_test::LoopDevice>(dir / "stick.img", 16 * MiB);
    REQUIRE_LOOP_DEVICE(*stick);
    drives.present(stick->device(), "SER-1");
  }
  void write_to_stick(std::int64_t id) {
    const KestrumArchive engine = faulty_engine();
    engine.write_to_drive(engine.plan_drive_write(id, stick->device()), {}, {});
  }

  static constexpr const char* MEDIUM_SOURCE = "quillfen-medium";
  std::string medium_path;
  MediumRecord medium;
  std::unique_ptr<quillfen_test::LoopDevice> stick;
  quillfen_test::PresentedDrives drives;

  std::shared_ptr<FaultyFileOps> ops = std::make_shared<FaultyFileOps>();
  std::int64_t alpha = 0;
  std::int64_t beta = 0;
  std::map<std::int64_t, std::string> earlier;
};

struct InjectedFault {
  const char* label;
  // Sets up the fault on t.ops.
  std::function<void(InjectedFaultTest& t)> fault;
  std::function<void(InjectedFaultTest& t)> operation;
  // The message the user sees.
  std::function<std::string(InjectedFaultTest& t)> message;
  // For a verification, the item whose failure the index records; nothing
  // else may change.
  std::int64_t InjectedFaultTest::*verified = nullptr;
  // What the operation needs beside the archive (a medium, a drive), made
  // before the archive is looked at.
  std::function<void(InjectedFaultTest& t)> prepare = {};
  // Checks what the index records of the failure, given its message; the
  // index file may then change, nothing else.
  std::function<void(InjectedFaultTest& t, const std::string& message)> recorded = {};
};

void PrintTo(const InjectedFault& c, std::ostream* out) {
  *out << c.label;
}

// Every entry below `root` with its content (but those for which `skip`
// holds), without the times of folders, which change as files come and go
// again. A missing folder holds nothing.
std::map<std::string, EntryState> entries_below(
    const std::string& root, const std::function<bool(const std::string&)>& skip = {}) {
  if (!exists(root))
    return {};
  auto entries = content_snapshot(root, skip);
  for (auto& [path, state] : entries) {
    if (S_ISDIR(state.kind))
      state.mtime_ns = 0;
  }
  return entries;
}

class InjectedFaultCaseTest : public InjectedFaultTest,
                              public ::testing::WithParamInterface<InjectedFault> {};

TEST_P(InjectedFaultCaseTest, FailsWithTheSystemsMessageAndLeavesTheArchiveAsItWas) {
  const InjectedFault& c = GetParam();
  if (c.prepare) {
    c.prepare(*this);
    if (IsSkipped())
      return;
  }
  // A verification or a drive write records its outcome in the index, and only there.
  const auto skip = [&](const std::string& path) {
    return (c.verified != nullptr || c.recorded) && path.starts_with(paths->db);
  };
  const auto before = entries_below(root, skip);
  c.fault(*this);
  const auto out_before = entries_below(out());
  std::string message;
  try {
    c.operation(*this);
    FAIL() << "expected a failure";
  } catch (const KestrumError& error) {
    message = error.what();
  }
  EXPECT_EQ(message, c.message(*this));
  EXPECT_EQ(entries_below(root, skip), before);
  EXPECT_EQ(db->list_items().size(), 2u);
  if (c.verified != nullptr) {
    const auto recorded = db->last_verification(this->*c.verified);
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(recorded->passed);
    EXPECT_EQ(recorded->error, message);
  }
  if (c.recorded)
    c.recorded(*this, message);
  // Whatever out held stays as it was; no private file is left beside it.
  EXPECT_EQ(entries_below(out()), out_before);
  // A disk that fills up does so part-way, not before the first byte.
  if (!ops->full.empty()) {
    EXPECT_EQ(ops->written, ops->room);
  }
  EXPECT_TRUE(messages.empty() || messages.back().starts_with("Ingesting ")) << messages.back();
  expect_archive_sound(root, earlier, scratch());
}

const auto ingest_whole = [](InjectedFaultTest& t) {
  t.faulty_engine().ingest_file(t.dir / "src/disc.iso", std::nullopt, 1);
};
const auto ingest_split = [](InjectedFaultTest& t) {
  t.faulty_engine().ingest_file(t.dir / "src/big.iso", std::nullopt, 1);
};
const auto rebuild_whole = [](InjectedFaultTest& t) {
  t.faulty_engine().rebuild_item(t.alpha, t.out());
};
const auto rebuild_split = [](InjectedFaultTest& t) {
  t.faulty_engine().rebuild_item(t.beta, t.out());
};
const auto verify_whole = [](InjectedFaultTest& t) { t.faulty_engine().verify_item(t.alpha); };
const auto verify_split = [](InjectedFaultTest& t) { t.faulty_engine().verify_item(t.beta); };

// The disk reports 64 KiB of room.
const auto small_disk = [](InjectedFaultTest& t) { t.ops->free_bytes = 65536; };

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFaultCaseTest,
    ::testing::Values(
        InjectedFault{
            "StagingCopyFlushFails",
            [](InjectedFaultTest& t) { t.ops->failing_sync = t.real(t.paths->tmp); }, ingest_whole,
            [](InjectedFaultTest& t) { return system_message(EIO, t.paths->tmp + "/disc.iso"); }},
        InjectedFault{"StoredFolderFlushFails",
                      [](InjectedFaultTest& t) { t.ops->failing_sync = t.real(t.paths->isos); },
                      ingest_whole,
                      [](InjectedFaultTest& t) { return system_message(EIO, t.paths->isos); }},
        InjectedFault{"PartFlushFails",
                      [](InjectedFaultTest& t) { t.ops->failing_sync = t.real(t.paths->shards); },
                      ingest_split,
                      [](InjectedFaultTest& t) {
                        return system_message(EIO, t.paths->shards + "/big/big.part001");
                      }},
        InjectedFault{
            "RebuiltFileFlushFails",
            [](InjectedFaultTest& t) {
              ASSERT_EQ(::mkdir(t.out().c_str(), 0755), 0);
              t.ops->failing_sync = t.real(t.out());
            },
            rebuild_split,
            [](InjectedFaultTest& t) { return system_message(EIO, t.out() + "/beta.iso"); }},
        InjectedFault{"WholeIngestOnAFullDisk", small_disk, ingest_whole,
                      [](InjectedFaultTest& t) {
                        return "Not enough free space in " + t.paths->tmp +
                               ": 1.29 MB needed, 64.00 KB available";
                      }},
        InjectedFault{"SplitIngestOnAFullDisk", small_disk, ingest_split,
                      [](InjectedFaultTest& t) {
                        return "Not enough free space in " + t.paths->shards +
                               ": 3.00 MB needed, 64.00 KB available";
                      }},
        InjectedFault{"RebuildOnAFullDisk", small_disk, rebuild_whole,
                      [](InjectedFaultTest& t) {
                        return "Not enough free space in " + t.out() +
                               ": 292.97 KB needed, 64.00 KB available";
                      }},
        // Reads fail at the stored file, or at the second part after the
        // first was read.
        InjectedFault{
            "StoredFileUnreadableOnVerify",
            [](InjectedFaultTest& t) { t.ops->failing_read = t.real(t.stored_file(t.alpha)); },
            verify_whole,
            [](InjectedFaultTest& t) { return system_message(EIO, t.stored_file(t.alpha)); },
            &InjectedFaultTest::alpha},
        InjectedFault{
            "PartUnreadableOnVerify",
            [](InjectedFaultTest& t) { t.ops->failing_read = t.real(t.second_part(t.beta)); },
            verify_split,
            [](InjectedFaultTest& t) { return system_message(EIO, t.second_part(t.beta)); },
            &InjectedFaultTest::beta},
        InjectedFault{
            "StoredFileUnreadableOnRebuild",
            [](InjectedFaultTest& t) {
              t.old_output("alpha.iso");
              t.ops->failing_read = t.real(t.stored_file(t.alpha));
            },
            rebuild_whole,
            [](InjectedFaultTest& t) { return system_message(EIO, t.stored_file(t.alpha)); }},
        InjectedFault{
            "PartUnreadableOnRebuild",
            [](InjectedFaultTest& t) {
              t.old_output("beta.iso");
              t.ops->failing_read = t.real(t.second_part(t.beta));
            },
            rebuild_split,
            [](InjectedFaultTest& t) { return system_message(EIO, t.second_part(t.beta)); }},
        // The disk fills up part-way through the bytes, after the free-space
        // check passed.
        InjectedFault{"DiskFillsDuringWholeIngest",
                      [](InjectedFaultTest& t) {
                        t.ops->full = t.real(t.paths->tmp);
                        t.ops->room = WHOLE_SIZE / 3;
                      },
                      ingest_whole,
                      [](InjectedFaultTest& t) {
                        return system_message(ENOSPC, t.paths->tmp + "/disc.iso");
                      }},
        InjectedFault{"DiskFillsDuringSplitIngest",
                      [](InjectedFaultTest& t) {
                        t.ops->full = t.real(t.paths->shards);
                        t.ops->room = MiB + 1000;
                      },
                      ingest_split,
                      [](InjectedFaultTest& t) {
                        return system_message(ENOSPC, t.paths->shards + "/big/big.part002");
                      }},
        InjectedFault{
            "DiskFillsDuringRebuild",
            [](InjectedFaultTest& t) {
              t.old_output("beta.iso");
              t.ops->full = t.real(t.out());
              t.ops->room = MiB + 1000;
            },
            rebuild_split,
            [](InjectedFaultTest& t) { return system_message(ENOSPC, t.out() + "/beta.iso"); }},
        // The medium fills up part-way through the copy of a split item: the
        // partial copy goes and no placement is recorded.
        InjectedFault{"MediumFillsDuringSync",
                      [](InjectedFaultTest& t) {
                        t.ops->full = t.medium_path;
                        t.ops->room = MiB + 1000;
                      },
                      [](InjectedFaultTest& t) { t.sync_to_medium(t.beta); },
                      [](InjectedFaultTest&) {
                        return system_message(ENOSPC, "isos/.beta.iso.kestrum-partial");
                      },
                      nullptr, [](InjectedFaultTest& t) { t.mount_medium(); },
                      [](InjectedFaultTest& t, const std::string&) {
                        EXPECT_EQ(t.medium_files(), std::vector<std::string>{"isos"});
                        EXPECT_TRUE(placements_of(*t.db, t.beta).empty());
                        EXPECT_TRUE(placements_on(*t.db, t.medium.id).empty());
                      }},
        // A part cannot be read while a drive is written: the write fails
        // naming the part, and the attempt is recorded as an error.
        InjectedFault{
            "PartUnreadableDuringDriveWrite",
            [](InjectedFaultTest& t) { t.ops->failing_read = t.real(t.second_part(t.beta)); },
            [](InjectedFaultTest& t) { t.write_to_stick(t.beta); },
            [](InjectedFaultTest& t) { return system_message(EIO, t.second_part(t.beta)); },
            nullptr, [](InjectedFaultTest& t) { t.attach_stick(); },
            [](InjectedFaultTest& t, const std::string& message) {
              const std::optional<WriteRecord> write = last_write(*t.db, t.beta);
              ASSERT_TRUE(write);
              EXPECT_EQ(write->device, t.stick->device());
              EXPECT_EQ(write->result, "error");
              EXPECT_EQ(write->message, message);
              EXPECT_FALSE(last_write(*t.db, t.alpha));
            }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestrum::engine_test
