// kestrum's long operations stopped part-way: import, verify --all and
// recover stopped by a signal, remove and a split ingest killed outright, a
// verify racing a remove; and what verify --all and import report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/layout.h"
#include "engine/kestrum_archive.h"
#include "index/kestrum_db.h"
#include "tests/cli/kestrum_process.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/fault_helpers.h"
#include "tests/support/built_paths.h"
#include "tests/support/index_lock.h"

namespace kestrum::cli_test {
namespace {

using quillfen_test::IndexLock;
using namespace std::chrono_literals;
using engine_test::listing;
using engine_test::MiB;
using engine_test::pattern_bytes;
using engine_test::read_file;
using engine_test::TempDir;
using engine_test::write_file;

// The rows of `sql` on the index, one text per row, cells joined by " ".
std::vector<std::string> rows_of(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* found, int count, char** cells, char**) {
        std::string row;
        for (int i = 0; i < count; ++i)
          row += (i > 0 ? " " : "") + std::string(cells[i] ? cells[i] : "NULL");
        static_cast<std::vector<std::string>*>(found)->push_back(row);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(scratch().c_str(), 0755), 0);
    paths = std::make_shared<KestrumPaths>(root);
    paths->ensure();
    db = std::make_shared<KestrumDB>(paths->db);
  }

 public:
  std::string scratch() const { return dir / "scratch"; }
  std::string index() const { return root + "/kestrum.sqlite"; }

  KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    return run_kestrum(args, scratch());
  }
  std::unique_ptr<KestrumProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    return std::make_unique<KestrumProcess>(args, scratch());
  }
  // Waits for the process to end; fails the test and kills it after `limit`.
  KestrumRun end_within(KestrumProcess& process, std::chrono::milliseconds limit) {
    if (const std::optional<KestrumRun> run = process.wait_within(limit))
      return *run;
    ADD_FAILURE() << "kestrum did not end within " << limit.count() << " ms";
    return process.wait();
  }

  // Sends `signal` after `running` while `lock` holds the index, so that the
  // process is stopped with work waiting to be recorded; then lets it go and
  // waits for it to end.
  KestrumRun signal_while_held(KestrumProcess& process, IndexLock& lock, int signal,
                               std::chrono::milliseconds running) {
    std::this_thread::sleep_for(running);
    process.send(signal);
    std::this_thread::sleep_for(100ms);
    lock.release();
    return end_within(process, 3s);
  }

  // Stores `bytes` as `name` (split into parts of 1 MiB above 1 MiB).
  std::int64_t add(const std::string& name, const std::string& bytes) {
    write_file(dir / name, bytes);
    return KestrumArchive(paths, db, {},
                          {.split_threshold = MiB, .file_ops = nullptr, .smallest_split_mb = 1})
        .ingest_file(dir / name, std::nullopt, 1);
  }

  // What must hold after any stop or kill and an opening: `check` finds
  // nothing, no row outlives its item and no staging file stays.
  void expect_consistent() {
    const KestrumRun checked = kestrum({"check"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(rows_of(index(), "PRAGMA foreign_key_check"), std::vector<std::string>{});
    for (const std::string& name : listing(root + "/tmp"))
      ADD_FAILURE() << "left in tmp: " << name;
  }

  TempDir dir;
  std::string root = dir / "root";
  std::shared_ptr<KestrumPaths> paths;
  std::shared_ptr<KestrumDB> db;
};

// Waits up to five seconds for `ready`.
bool wait_for(const std::function<bool()>& ready) {
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!ready() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(2ms);
  return ready();
}

TEST_F(InterruptTest, ASignalStopsAnImportWithTheFilesStoredBeforeItKept) {
  const std::string in = dir / "in";
  std::filesystem::create_directories(in);
  for (const char* name : {"a.iso", "b.iso", "c.iso", "d.iso"})
    write_file(in + "/" + name, pattern_bytes(300000, name[0]));
  // The first file waits for the index to record it, the second for the
  // first: the signal comes while both are under way.
  IndexLock lock(index());
  const auto process = start({"import", in});
  ASSERT_TRUE(wait_for([&] { return engine_test::exists(root + "/isos/a.iso"); }));
  const KestrumRun run = signal_while_held(*process, lock, SIGINT, 200ms);

  EXPECT_EQ(run.status, 130);
  EXPECT_TRUE(run.err.ends_with("kestrum: Cancelled\n")) << run.err;
  const auto items = db->list_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(run.out, "Ingested " + in + "/a.iso as item " + std::to_string(items[0].id) + "\n");
  EXPECT_EQ(read_file(items[0].stored_path), pattern_bytes(300000, 'a'));
  EXPECT_EQ(listing(root + "/isos"), std::set<std::string>{"a.iso"});
  EXPECT_EQ(listing(root + "/meta"), std::set<std::string>{"a.iso.sha256"});
  expect_consistent();
}

TEST_F(InterruptTest, ASignalStopsVerifyAllWithTheReportedItemsRecordedAndNoOthers) {
  for (int i = 0; i < 6; ++i)
    add("v" + std::to_string(i) + ".iso", pattern_bytes(200000 + i, i));
  const auto listed = db->list_items();
  IndexLock lock(index());
  const auto process = start({"verify", "--all"});
  const KestrumRun run = signal_while_held(*process, lock, SIGTERM, 400ms);

  EXPECT_EQ(run.status, 143);
  EXPECT_TRUE(run.err.ends_with("kestrum: Cancelled\n")) << run.err;
  // The first item in list order was waiting to record its outcome.
  EXPECT_EQ(run.out, "PASS " + std::to_string(listed[0].id) + " " + listed[0].name + "\n");
  EXPECT_EQ(rows_of(index(), "SELECT kestrum_item_id, result FROM kestrum_verifications"),
            std::vector<std::string>{std::to_string(listed[0].id) + " PASS"});
  expect_consistent();
}

TEST_F(InterruptTest, ASignalStopsRecoverWithTheItemsRecoveredBeforeItKept) {
  for (int i = 0; i < 4; ++i)
    add("r" + std::to_string(i) + ".iso", pattern_bytes(150000, 20 + i));
  add("split.iso", pattern_bytes(2 * MiB + 100, 30));
  // The index is lost; a new empty one is held locked.
  ASSERT_EQ(::unlink(index().c_str()), 0);
  KestrumDB fresh(index());
  IndexLock lock(index());
  const auto process = start({"recover"});
  const KestrumRun run = signal_while_held(*process, lock, SIGINT, 400ms);

  EXPECT_EQ(run.status, 130);
  EXPECT_TRUE(run.err.ends_with("kestrum: Cancelled\n")) << run.err;
  // The oldest stored file was being recorded; nothing after it was.
  EXPECT_EQ(run.out, "Recovered r0.iso as item 1 (direct)\n");
  EXPECT_EQ(rows_of(index(), "SELECT id, name FROM kestrum_items"),
            std::vector<std::string>{"1 r0.iso"});

  // The rest comes back with the next run.
  const KestrumRun again = kestrum({"recover"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("Recovered 4 items (3 whole, 1 split), 0 mismatched\n"))
      << again.out;
  expect_consistent();
}

TEST_F(InterruptTest, AVerifyRacingARemoveOfItsItemNeitherPassesNorRecords) {
  const std::int64_t id = add("raced.iso", pattern_bytes(400000, 5));
  const std::string item = std::to_string(id);
  // The verify reads the bytes, then waits to record; the remove commits
  // first.
  IndexLock lock(index());
  const auto process = start({"verify", item});
  std::this_thread::sleep_for(400ms);
  lock.commit_with("DELETE FROM kestrum_parts WHERE kestrum_item_id = " + item +
                   "; DELETE FROM kestrum_provenance WHERE kestrum_item_id = " + item +
                   "; DELETE FROM kestrum_checksum_files WHERE kestrum_item_id = " + item +
                   "; DELETE FROM kestrum_identity WHERE kestrum_item_id = " + item +
                   "; DELETE FROM kestrum_items WHERE id = " + item);
  const KestrumRun run = end_within(*process, 5s);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "kestrum: Kestrum item not found: " + item + "\n");
  EXPECT_EQ(rows_of(index(), "SELECT * FROM kestrum_verifications"), std::vector<std::string>{});

  // Real processes racing: whatever wins, no row outlives its item.
  const std::string apart = dir / "verify-output";
  ASSERT_EQ(::mkdir(apart.c_str(), 0755), 0);
  for (int i = 0; i < 4; ++i) {
    const std::string other = std::to_string(add("r.iso", pattern_bytes(300000, 40 + i)));
    KestrumProcess verify({"--root", root, "verify", other}, apart);
    const KestrumRun removed = kestrum({"remove", other});
    EXPECT_EQ(removed.status, 0) << removed.err;
    const KestrumRun verified = verify.wait();
    if (verified.status == 0) {
      EXPECT_TRUE(verified.out.starts_with("PASS ")) << verified.out;
    } else {
      EXPECT_EQ(verified.err, "kestrum: Kestrum item not found: " + other + "\n");
    }
    EXPECT_EQ(rows_of(index(), "PRAGMA foreign_key_check"), std::vector<std::string>{});
    EXPECT_EQ(
        rows_of(index(), "SELECT * FROM kestrum_verifications WHERE kestrum_item_id = " + other),
        std::vector<std::string>{});
  }
}

TEST_F(InterruptTest, ARemoveKilledAnywhereIsFinishedByTheNextOpening) {
  // A whole run, to spread the kills over the time one takes.
  const std::string image = pattern_bytes(12 * MiB + 7, 50);
  std::int64_t id = add("big.iso", image);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(kestrum({"remove", std::to_string(id)}).status, 0);
  const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  const std::int64_t kept = add("kept.iso", pattern_bytes(100000, 51));
  for (int step = 1; step <= 12; ++step) {
    SCOPED_TRACE("killed after " + std::to_string(step) + "/8 of a run");
    id = add("big.iso", image);
    const auto process = start({"remove", std::to_string(id)});
    std::this_thread::sleep_for(whole_run * step / 8);
    const bool finished = !process->running();
    process->kill();
    process->wait();

    ASSERT_EQ(kestrum({"init"}).status, 0);  // an opening for writing
    expect_consistent();
    // The item is whole, or gone with every file.
    if (const auto item = db->get_item(id)) {
      EXPECT_EQ(read_file(KestrumArchive(paths, db, {}).rebuild_item(id, scratch() + "/out")),
                image);
      std::filesystem::remove_all(scratch() + "/out");
      ASSERT_EQ(kestrum({"remove", std::to_string(id)}).status, 0);
    }
    EXPECT_EQ(listing(root + "/shards"), std::set<std::string>{});
    EXPECT_EQ(listing(root + "/isos"), std::set<std::string>{"kept.iso"});
    EXPECT_EQ(listing(root + "/meta"), std::set<std::string>{"kept.iso.sha256"});
    if (finished)
      break;
  }
  EXPECT_TRUE(db->get_item(kept));
}

TEST_F(InterruptTest, ASplitIngestKilledPartWayLeavesNothingAfterTheNextOpening) {
  add("earlier.iso", pattern_bytes(100000, 60));
  write_file(dir / "split.iso", pattern_bytes(5 * MiB, 61));
  // The ingest process dies while it cuts the third part.
  const engine_test::ChildOutcome killed = engine_test::run_in_child({}, [&] {
    const auto die_at_third_part = [](const Progress& p) {
      if (p.phase == Phase::splitting && p.done > 2 * MiB)
        ::raise(SIGKILL);
    };
    KestrumArchive(paths, db, {},
                   {.split_threshold = MiB, .file_ops = nullptr, .smallest_split_mb = 1})
        .ingest_file(dir / "split.iso", std::nullopt, 1, die_at_third_part);
  });
  ASSERT_FALSE(killed.exited);
  ASSERT_EQ(killed.signal, SIGKILL);
  ASSERT_EQ(listing(root + "/shards"), std::set<std::string>{"split"});
  const KestrumRun before = kestrum({"check"});
  EXPECT_EQ(before.out, "Unlisted container in shards: " + root + "/shards/split\n");

  ASSERT_EQ(kestrum({"init"}).status, 0);
  EXPECT_EQ(listing(root + "/shards"), std::set<std::string>{});
  expect_consistent();
}

TEST_F(InterruptTest, VerifyAllRecordsAnErrorWithItsReasonAndShowShowsIt) {
  const std::int64_t sound = add("sound.iso", pattern_bytes(50000, 70));
  const std::int64_t lost = add("lost.iso", pattern_bytes(60000, 71));
  const std::string lost_path = db->get_item(lost)->stored_path;
  ASSERT_EQ(::unlink(lost_path.c_str()), 0);

  const KestrumRun run = kestrum({"verify", "--all"});
  EXPECT_EQ(run.status, 1);
  const std::string reason = "No such file or directory: " + lost_path;
  EXPECT_EQ(run.out, "ERROR " + std::to_string(lost) + " lost.iso: " + reason + "\nPASS " +
                         std::to_string(sound) + " sound.iso\n2 items: 1 PASS, 0 FAIL, 1 ERROR\n");
  const KestrumRun shown = kestrum({"show", std::to_string(lost)});
  const auto when = db->last_verification(lost);
  ASSERT_TRUE(when);
  EXPECT_NE(shown.out.find("\nLast Verified: " + when->verified_at + " ERROR: " + reason + "\n"),
            std::string::npos)
      << shown.out;
}

TEST_F(InterruptTest, ImportGoesOnPastAFolderItCannotReadAndKeepsEachFileOnOneLine) {
  const std::string in = dir / "in";
  std::filesystem::create_directories(in + "/locked");
  write_file(in + "/a.iso", pattern_bytes(1000, 80));
  write_file(in + "/locked/hidden.iso", pattern_bytes(1000, 81));
  write_file(in + "/odd\nname\x1b.iso", pattern_bytes(1000, 82));
  write_file(in + "/z.iso", pattern_bytes(1000, 83));
  // The folder can be read by nobody but root; as root the import runs as an
  // unprivileged user, to whom the rest is open.
  ASSERT_EQ(::chmod((in + "/locked").c_str(), 0), 0);
  std::vector<std::string> args = {"--root", dir / "other", "import", in};
  if (::geteuid() == 0) {
    for (const std::string& path : {dir.path(), in})
      ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    args.insert(args.begin(),
                {"--reuid=65534", "--regid=65534", "--clear-groups", "--", KESTRUM_BIN});
  }
  const KestrumRun run = [&] {
    if (::geteuid() != 0)
      return run_kestrum(args, scratch());
    ::chmod(scratch().c_str(), 0777);
    const pid_t pid = quillfen_test::spawn_program("/usr/bin/setpriv", args, {}, scratch() + "/out",
                                                   scratch() + "/err");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return KestrumRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0,
                      read_file(scratch() + "/out"), read_file(scratch() + "/err")};
  }();

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "Ingested " + in + "/a.iso as item 1\n" + "Failed " + in +
                         "/locked: Permission denied\n" + "Ingested " + in +
                         "/odd\\nname\\x1b.iso as item 2\n" + "Ingested " + in +
                         "/z.iso as item 3\n" + "4 files: 3 ingested, 0 skipped, 1 failed\n");
}

}  // namespace
}  // namespace kestrum::cli_test
