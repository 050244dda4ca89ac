// The kestrum command under faults: killed part-way through an ingest, the
// index locked by another connection, a damaged index file, and damaged
// stored files that verify must report without changing anything.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/sha256.h"
#include "engine/kestrum_archive.h"
#include "tests/cli/kestrum_process.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/fault_helpers.h"
#include "tests/support/damaged_index.h"
#include "tests/support/index_lock.h"
#include "tests/support/shared_helpers.h"

namespace kestrum::cli_test {
namespace {

using engine_test::content_snapshot;
using engine_test::expect_archive_sound;
using engine_test::integrity_check;
using engine_test::MiB;
using engine_test::pattern_bytes;
using engine_test::read_file;
using engine_test::TempDir;
using engine_test::write_file;
using quillfen_test::IndexLock;

using quillfen_test::sha256_of;

// An archive root used through `kestrum --root`, images beside it, and a
// scratch folder for the command's output.
class KestrumFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "root";
    ASSERT_EQ(::mkdir(scratch().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(checks().c_str(), 0755), 0);
  }

 public:
  std::string scratch() const { return dir / "scratch"; }
  std::string checks() const { return dir / "checks"; }

  KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    return run_kestrum(args, scratch());
  }
  std::unique_ptr<KestrumProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    return std::make_unique<KestrumProcess>(args, scratch());
  }

  // Writes an image beside the root and ingests it; returns its id.
  std::int64_t ingest(const std::string& name, const std::string& bytes) {
    write_file(dir / name, bytes);
    const KestrumRun run = kestrum({"ingest", dir / name});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::int64_t id = std::atoll(run.out.c_str());
    EXPECT_GT(id, 0) << run.out;
    earlier[id] = bytes;
    return id;
  }

  TempDir dir;
  std::string root;
  std::map<std::int64_t, std::string> earlier;
};

TEST_F(KestrumFaultTest, AnIngestKilledAnywhereLeavesTheArchiveSound) {
  ingest("first.iso", pattern_bytes(200000, 1));
  ingest("second.iso", pattern_bytes(300000, 2));
  const std::string image = pattern_bytes(16 * MiB + 3, 3);
  const std::string big = dir / "big.iso";
  write_file(big, image);

  // A whole run, to spread the kills over the time one takes.
  const auto start_time = std::chrono::steady_clock::now();
  ASSERT_EQ(kestrum({"ingest", big}).status, 0);
  const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start_time);

  // Kills at growing delays, from start-up through the copy, the hash and
  // the move to the commit and the checksum file, until one comes too late.
  for (int step = 1; step <= 16; ++step) {
    SCOPED_TRACE("killed after " + std::to_string(step) + "/8 of a run");
    const auto process = start({"ingest", big});
    std::this_thread::sleep_for(whole_run * step / 8);
    const bool finished = !process->running();
    process->kill();
    process->wait();
    expect_archive_sound(root, earlier, checks());
    if (finished)
      break;
  }

  // Leftovers in tmp and isos do not hinder the next ingest of the name.
  const KestrumRun last = kestrum({"ingest", big});
  ASSERT_EQ(last.status, 0) << last.err;
  const std::string id = last.out.substr(0, last.out.size() - 1);
  EXPECT_EQ(kestrum({"verify", id}).out, "PASS " + sha256_of(image) + "\n");
  const KestrumRun rebuilt = kestrum({"rebuild", id, checks() + "/last"});
  EXPECT_EQ(read_file(checks() + "/last/big.iso"), image) << rebuilt.err;
  EXPECT_EQ(engine_test::listing(root + "/tmp"), std::set<std::string>{});
  EXPECT_EQ(read_file(big), image);
}

TEST_F(KestrumFaultTest, ALockShorterThanTheTimeoutIsWaitedFor) {
  ingest("first.iso", pattern_bytes(1000, 1));
  const std::string image = pattern_bytes(5000, 4);
  write_file(dir / "disc.iso", image);
  IndexLock lock(root + "/kestrum.sqlite");

  const auto process = start({"ingest", dir / "disc.iso"});
  // Once the image is stored the ingest only has to record it; it is still
  // waiting for the index a while later.
  const std::string log = root + "/logs/kestrum.log";
  for (int i = 0; i < 1000 && read_file(log).find("Ingesting disc.iso") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(process->running()) << "the ingest did not wait for the lock";
  lock.release();

  const KestrumRun run = process->wait();
  EXPECT_EQ(run.status, 0) << run.err;
  earlier[std::atoll(run.out.c_str())] = image;
  expect_archive_sound(root, earlier, checks());
}

TEST_F(KestrumFaultTest, ALockHeldPastTheTimeoutFailsTheIngestAndLeavesTheIndex) {
  ingest("first.iso", pattern_bytes(1000, 1));
  const std::string image = pattern_bytes(5000, 4);
  write_file(dir / "disc.iso", image);
  const std::string index = root + "/kestrum.sqlite";
  const std::string before = read_file(index);
  IndexLock lock(index);

  const KestrumRun failed = kestrum({"ingest", dir / "disc.iso"});

  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Ingesting disc.iso (4.88 KB)\nkestrum: database is locked\n");
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(read_file(index), before);
  lock.release();
  EXPECT_EQ(read_file(index), before);
  expect_archive_sound(root, earlier, checks());

  // The image stored before the failure is removed again: nothing in the
  // archive is left unlisted. The next ingest of the name stores it.
  EXPECT_EQ(engine_test::listing(root + "/isos"), std::set<std::string>{"first.iso"});
  EXPECT_EQ(engine_test::listing(root + "/meta"), std::set<std::string>{"first.iso.sha256"});
  const KestrumRun again = kestrum({"ingest", dir / "disc.iso"});
  EXPECT_EQ(again.status, 0) << again.err;
  earlier[std::atoll(again.out.c_str())] = image;
  expect_archive_sound(root, earlier, checks());
}

TEST_F(KestrumFaultTest, ADamagedIndexFailsWithSqlitesMessageAndIsLeftAlone) {
  const std::vector<quillfen_test::IndexDamage> cases = quillfen_test::index_damages();
  for (const quillfen_test::IndexDamage& c : cases) {
    SCOPED_TRACE(c.label);
    root = dir / ("root-" + std::to_string(&c - cases.data()));
    ingest("item.iso", pattern_bytes(100, 1));
    const std::string index = root + "/kestrum.sqlite";
    // Enough rows for the index to span several pages.
    std::vector<PartRecord> parts;
    for (int i = 0; i < 60; ++i)
      parts.push_back({"p" + std::to_string(i), std::string(200, 'p'), i});
    KestrumDB(index).add_item_with_parts(ItemPayload("rows.iso", "/nowhere", "split", 60), parts);
    c.apply(index);
    const std::string damaged = read_file(index);
    write_file(dir / "new.iso", "new image");

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"show", "1"}, {"verify", "1"}, {"ingest", dir / "new.iso"}}) {
      const KestrumRun run = kestrum(args);
      EXPECT_EQ(run.status, 1) << args[0];
      EXPECT_TRUE(run.err.ends_with("kestrum: " + c.message + "\n")) << args[0] << ": " << run.err;
      EXPECT_EQ(read_file(index), damaged) << args[0];
    }
    EXPECT_FALSE(std::filesystem::exists(index + "-journal"));
  }
}

// Damage to a stored file: what verify must print, given the archive.
struct Damage {
  std::string label;
  bool split;
  // Damages the file and returns the image as it now reads, or "" when the
  // file is gone.
  std::function<std::string(const std::string& file, const std::string& image)> apply;
};

TEST_F(KestrumFaultTest, VerifyReportsDamageAndChangesNothing) {
  const std::string image = pattern_bytes(2 * MiB + 100, 9);
  const std::vector<Damage> cases = {
      {"whole, a byte changed", false,
       [](const std::string& file, const std::string& image) {
         std::string now = image;
         now[1000] ^= 1;
         write_file(file, now);
         return now;
       }},
      {"whole, shortened", false,
       [](const std::string& file, const std::string& image) {
         EXPECT_EQ(::truncate(file.c_str(), 5000), 0);
         return image.substr(0, 5000);
       }},
      {"whole, deleted", false,
       [](const std::string& file, const std::string&) {
         EXPECT_EQ(::unlink(file.c_str()), 0);
         return std::string();
       }},
      {"part, a byte changed", true,
       [](const std::string& file, const std::string& image) {
         std::string part = read_file(file);
         part[7] ^= 0x40;
         write_file(file, part);
         std::string now = image;
         now[MiB + 7] ^= 0x40;
         return now;
       }},
      {"part, shortened", true,
       [](const std::string& file, const std::string& image) {
         EXPECT_EQ(::truncate(file.c_str(), 10), 0);
         return image.substr(0, MiB + 10) + image.substr(2 * MiB);
       }},
      {"part, deleted", true,
       [](const std::string& file, const std::string&) {
         EXPECT_EQ(::unlink(file.c_str()), 0);
         return std::string();
       }},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.label);
    root = dir / ("root-" + std::to_string(&c - cases.data()));
    std::int64_t id = 0;
    std::string file;
    if (c.split) {
      // kestrum splits only above 4 GiB; the engine splits this one smaller.
      ASSERT_EQ(kestrum({"init"}).status, 0);
      auto paths = std::make_shared<KestrumPaths>(root);
      auto db = std::make_shared<KestrumDB>(paths->db);
      write_file(dir / "disc.iso", image);
      id = KestrumArchive(paths, db, {},
                          {.split_threshold = MiB, .file_ops = nullptr, .smallest_split_mb = 1})
               .ingest_file(dir / "disc.iso", std::nullopt, 1);
      file = db->get_parts(id).at(1).part_path;
    } else {
      id = ingest("disc.iso", image);
      file = KestrumDB(root + "/kestrum.sqlite").get_item(id)->stored_path;
    }
    const std::string now = c.apply(file, image);
    const auto before = content_snapshot(root);

    const KestrumRun run = kestrum({"verify", std::to_string(id)});

    EXPECT_EQ(run.status, 1);
    if (now.empty()) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "kestrum: No such file or directory: " + file + "\n");
    } else {
      EXPECT_EQ(run.out, "FAIL " + sha256_of(now) + "\n");
      EXPECT_EQ(run.err, "");
    }
    // Only the index changes, by recording the verification, or its error.
    auto after = content_snapshot(root);
    EXPECT_EQ(after.erase(root + "/kestrum.sqlite"), 1u);
    auto files_before = before;
    files_before.erase(root + "/kestrum.sqlite");
    EXPECT_EQ(after, files_before) << "verify changed the archive";
    EXPECT_EQ(integrity_check(root + "/kestrum.sqlite"), "ok");
    const auto recorded = KestrumDB(root + "/kestrum.sqlite").last_verification(id);
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(recorded->passed);
    if (now.empty()) {
      EXPECT_EQ(recorded->error, "No such file or directory: " + file);
    } else {
      EXPECT_EQ(recorded->error, std::nullopt);
      EXPECT_EQ(recorded->digest, sha256_of(now));
    }
  }
}

}  // namespace
}  // namespace kestrum::cli_test
