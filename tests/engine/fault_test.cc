// Write failures part-way through each step, processes killed part-way
// through a split, and readers during writes: what must hold afterwards.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/errors.h"
#include "engine/kestrum_archive.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/fault_helpers.h"

namespace kestrum::engine_test {
namespace {

// Mounts a full 4 KiB tmpfs over `folder` in a mount namespace of this
// process alone, so that nothing outside sees it; false when that is not
// permitted here.
bool mount_full_tmpfs(const std::string& folder) {
  if (::unshare(CLONE_NEWNS) != 0)
    return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k") != 0)
    return false;
  const std::string filler = folder + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return false;
  const std::string block(512, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

// Whether mount_full_tmpfs works here, tried in a throwaway child.
bool private_mounts_work(const std::string& scratch) {
  const ChildOutcome probe = run_in_child({}, [&] {
    if (!mount_full_tmpfs(scratch))
      throw std::runtime_error("no private mounts");
  });
  return probe.exited && probe.message.empty();
}

// An archive with an earlier whole item and an earlier split item, which no
// fault may harm, and the image src/disc.iso that the faulty operations use.
class FaultTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const std::string whole = pattern_bytes(300000, 11);
    const std::string split = pattern_bytes(2 * MiB + 5, 12);
    alpha = engine(MiB).ingest_file(source("alpha.iso", whole), std::nullopt, 1);
    beta = engine(MiB).ingest_file(source("beta.iso", split), std::nullopt, 1);
    earlier = {{alpha, whole}, {beta, split}};
    ASSERT_EQ(::mkdir(scratch().c_str(), 0755), 0);
  }

 public:
  std::string scratch() const { return dir / "scratch"; }

  std::set<std::string> listed_names() const {
    std::set<std::string> names;
    for (const ListRow& row : db->list_items())
      names.insert(row.name + "#" + std::to_string(row.id));
    return names;
  }

  std::int64_t alpha = 0;
  std::int64_t beta = 0;
  std::map<std::int64_t, std::string> earlier;
  std::string disc;  // the bytes of src/disc.iso
  std::string disc_path;
};

struct WriteFault {
  const char* label;
  std::int64_t disc_size;  // of src/disc.iso; 0 for the rebuild cases
  // Sets up the fault in the child process.
  std::function<std::function<void()>(FaultTest&)> fault;
  // The operation; returns the path of a file holding the image it stored
  // (rebuilt from the new item) or wrote.
  std::function<std::string(FaultTest&)> operation;
  // The messages the failure may carry.
  std::function<std::vector<std::string>(FaultTest&)> messages;
  // Whether the failed ingest has already recorded its complete item.
  bool recorded;
  // The image the operation stores or writes.
  std::function<std::string(FaultTest&)> image;
  // Undoes in the parent what the fault left on the shared file system.
  std::function<void(FaultTest&)> repair = {};
};

void PrintTo(const WriteFault& c, std::ostream* out) {
  *out << c.label;
}

class WriteFaultTest : public FaultTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(WriteFaultTest, FailsNamingThePathAndLeavesEveryItemSound) {
  const WriteFault& c = GetParam();
  if (c.disc_size > 0) {
    disc = pattern_bytes(static_cast<std::size_t>(c.disc_size), 13);
    disc_path = source("disc.iso", disc);
  }
  const auto before = content_snapshot(root);
  const auto names_before = listed_names();

  const ChildOutcome outcome = run_in_child(c.fault(*this), [&] { c.operation(*this); });

  ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
  if (c.repair)
    c.repair(*this);
  const std::vector<std::string> accepted = c.messages(*this);
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), outcome.message), accepted.end())
      << outcome.message;
  // No half-recorded item: the earlier ones, plus the new one only when it
  // was complete before the failing step.
  std::set<std::string> names_after = listed_names();
  if (c.recorded) {
    ASSERT_EQ(names_after.size(), names_before.size() + 1);
    EXPECT_EQ(names_after.count("disc.iso#" + std::to_string(beta + 1)), 1u);
  } else {
    EXPECT_EQ(names_after, names_before);
  }
  if (c.disc_size == 0) {
    EXPECT_EQ(content_snapshot(root), before) << "a failed rebuild changed the archive";
  }
  if (c.disc_size > 0) {
    EXPECT_EQ(read_file(disc_path), disc) << "the source changed";
  }
  expect_archive_sound(root, earlier, scratch());

  // The same operation again, with whatever the failure left behind, works.
  const std::string again = c.operation(*this);
  EXPECT_EQ(read_file(again), c.image(*this));
  expect_archive_sound(root, earlier, scratch());
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
}

// Ingests src/disc.iso with `threshold` and split size 1 MB; returns the new
// item rebuilt into a fresh folder.
std::function<std::string(FaultTest&)> ingest_disc(std::int64_t threshold) {
  return [threshold](FaultTest& t) {
    const std::int64_t id = t.engine(threshold).ingest_file(t.disc_path, std::nullopt, 1);
    return t.engine().rebuild_item(id, t.scratch() + "/check");
  };
}

std::function<std::function<void()>(FaultTest&)> limited_to(std::int64_t limit) {
  return [limit](FaultTest&) { return file_size_limit(limit); };
}

std::function<std::vector<std::string>(FaultTest&)> too_large(const std::string& relative) {
  return [relative](FaultTest& t) {
    return std::vector<std::string>{"File too large: " + t.dir / relative};
  };
}

std::string disc_image(FaultTest& t) {
  return t.disc;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WriteFaultTest,
    ::testing::Values(
        WriteFault{"StagingCopy", MiB, limited_to(MiB / 2), ingest_disc(FAT32_LIMIT),
                   too_large("root/tmp/disc.iso"), false, disc_image},
        WriteFault{"SplitPart", 2 * MiB + 100, limited_to(MiB / 2), ingest_disc(MiB),
                   too_large("root/shards/disc/disc.part001"), false, disc_image},
        // Parts of 10 bytes fit under the limit; the manifest does not.
        WriteFault{"Manifest", 10, limited_to(50), ingest_disc(0),
                   too_large("root/shards/disc/disc.manifest.txt"), false, disc_image},
        // Parts and manifest fit; the index's journal and pages do not.
        WriteFault{"IndexRecord", 10, limited_to(4096), ingest_disc(0),
                   [](FaultTest&) {
                     return std::vector<std::string>{"disk I/O error", "database or disk is full"};
                   },
                   false, disc_image},
        // meta on a full file system of its own in the child; where this
        // system allows no private mounts, a file where meta must be.
        WriteFault{"ChecksumFile", 10,
                   [](FaultTest& t) -> std::function<void()> {
                     if (private_mounts_work(t.scratch())) {
                       return [meta = t.paths->meta] {
                         if (!mount_full_tmpfs(meta))
                           throw std::runtime_error("mount failed");
                       };
                     }
                     return [meta = t.paths->meta] {
                       if (::rename(meta.c_str(), (meta + "-aside").c_str()) != 0 ||
                           !std::ofstream(meta).good())
                         throw std::runtime_error("cannot replace meta");
                     };
                   },
                   ingest_disc(0),
                   [](FaultTest& t) {
                     const std::string path = t.dir / "root/meta/disc.iso.sha256";
                     return std::vector<std::string>{"No space left on device: " + path,
                                                     "Not a directory: " + path};
                   },
                   true, disc_image,
                   [](FaultTest& t) {
                     if (!std::filesystem::is_directory(t.paths->meta)) {
                       std::filesystem::remove(t.paths->meta);
                       std::filesystem::rename(t.paths->meta + "-aside", t.paths->meta);
                     }
                   }},
        WriteFault{"RebuildOfAWholeItem", 0, limited_to(100000),
                   [](FaultTest& t) { return t.engine().rebuild_item(t.alpha, t.dir / "out"); },
                   too_large("out/alpha.iso"), false,
                   [](FaultTest& t) { return t.earlier[t.alpha]; }},
        WriteFault{"RebuildOfASplitItem", 0, limited_to(MiB + 10),
                   [](FaultTest& t) { return t.engine().rebuild_item(t.beta, t.dir / "out"); },
                   too_large("out/beta.iso"), false,
                   [](FaultTest& t) { return t.earlier[t.beta]; }}),
    [](const auto& info) { return std::string(info.param.label); });

// The items listed under `name` with their ids.
std::vector<std::int64_t> ids_named(const KestrumDB& db, const std::string& name) {
  std::vector<std::int64_t> ids;
  for (const ListRow& row : db.list_items()) {
    if (row.name == name)
      ids.push_back(row.id);
  }
  return ids;
}

TEST_F(FaultTest, ASplitKilledAnywhereLeavesTheArchiveSound) {
  const std::string image = pattern_bytes(6 * MiB + 7, 21);
  const std::string src = source("gamma.iso", image);
  const auto split = [&](const ProgressFn& progress) {
    engine(MiB).ingest_file(src, std::nullopt, 1, progress);
  };

  // Killed by its own progress report at points spread over the copy.
  for (const double fraction : {0.0, 0.3, 0.6, 0.99}) {
    SCOPED_TRACE("killed at " + std::to_string(fraction));
    const ChildOutcome outcome = run_in_child({}, [&] { split(kill_at(fraction)); });
    EXPECT_EQ(outcome.signal, SIGKILL);
    expect_archive_sound(root, earlier, scratch());
    EXPECT_TRUE(ids_named(*db, "gamma.iso").empty()) << "a split cut short was recorded";
  }

  // Killed from outside at growing delays, which reach the manifest, the
  // flushes and the commit as well, until one comes too late.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_in_child({}, [&] { split({}); }).exited);
  const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  for (int step = 1; step <= 16; ++step) {
    SCOPED_TRACE("killed after " + std::to_string(step) + "/8 of a run");
    const ChildOutcome outcome = run_in_child(
        {}, [&] { split({}); }, whole_run * step / 8);
    expect_archive_sound(root, earlier, scratch());
    if (outcome.exited)
      break;  // the kill came too late: the whole run has been covered
  }

  // Every gamma.iso recorded on the way is whole (checked above); the next
  // split of the same name works beside the leftovers in shards.
  const std::size_t recorded = ids_named(*db, "gamma.iso").size();
  const std::int64_t id = engine(MiB).ingest_file(src, std::nullopt, 1);
  EXPECT_EQ(ids_named(*db, "gamma.iso").size(), recorded + 1);
  EXPECT_TRUE(engine().verify_item(id).match);
  EXPECT_EQ(read_file(engine().rebuild_item(id, scratch() + "/last")), image);
  EXPECT_EQ(read_file(src), image);
}

TEST_F(FaultTest, AReaderNeverSeesAnItemWithoutAllItsParts) {
  constexpr int kItems = 8;
  std::vector<std::string> sources;
  for (int i = 0; i < kItems; ++i)
    sources.push_back(source("r" + std::to_string(i) + ".iso", pattern_bytes(2 * MiB + 1, i)));
  std::atomic<bool> done{false};
  std::string writer_error;
  std::thread writer([&] {
    try {
      for (const std::string& path : sources)
        engine(MiB).ingest_file(path, std::nullopt, 1);
    } catch (const std::exception& error) {
      writer_error = error.what();
    }
    done = true;
  });

  int incomplete = 0;
  std::set<std::int64_t> seen;
  while (!done) {
    for (const ListRow& row : db->list_items()) {
      seen.insert(row.id);
      if (db->get_parts(row.id).size() !=
          static_cast<std::size_t>(item(row.id).part_count.value_or(0)))
        ++incomplete;
    }
  }
  writer.join();

  EXPECT_EQ(writer_error, "");
  EXPECT_EQ(incomplete, 0) << "of " << seen.size() << " items seen";
  EXPECT_EQ(db->list_items().size(), static_cast<std::size_t>(kItems + 2));
}

}  // namespace
}  // namespace kestrum::engine_test
