// kestrum stopped by SIGINT or SIGTERM, and `kestrum check`.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/layout.h"
#include "archive/rules.h"
#include "engine/kestrum_archive.h"
#include "index/kestrum_db.h"
#include "tests/cli/kestrum_process.h"
#include "tests/support/image_server.h"
#include "tests/support/temp_files.h"
#include "tests/support/trickling_server.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using cli_test::KestrumProcess;
using cli_test::KestrumRun;
using quillfen_test::read_file;
using quillfen_test::TempDir;
using quillfen_test::write_file;

// Every entry below `root` with its size, and the index's rows, to show that
// a cancelled operation left the archive as it was.
std::string archive_snapshot(const std::string& root) {
  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "kestrum.log" || entry.path().string().ends_with("-journal"))
      continue;
    text += entry.path().string();
    if (entry.is_regular_file())
      text += " " + std::to_string(entry.file_size());
    text += "\n";
  }
  for (const ListRow& row : KestrumDB(root + "/kestrum.sqlite").list_items())
    text += "item " + std::to_string(row.id) + " " + row.name + " " + row.stored_path + "\n";
  return text;
}

using quillfen_test::TricklingServer;

class CancelTest : public ::testing::Test {
 protected:
  CancelTest() {
    std::filesystem::create_directory(dir / "scratch");
    // An archive with one item stored before.
    auto paths = std::make_shared<KestrumPaths>(root);
    paths->ensure();
    auto db = std::make_shared<KestrumDB>(paths->db);
    write_file(dir / "earlier.iso", std::string(70000, 'e'));
    KestrumArchive(paths, db, {}).ingest_file(dir / "earlier.iso");
  }

  // Waits for the process to end; fails the test and kills it after `limit`.
  KestrumRun end_within(KestrumProcess& process, std::chrono::milliseconds limit) {
    if (const std::optional<KestrumRun> run = process.wait_within(limit))
      return *run;
    ADD_FAILURE() << "kestrum did not end within " << limit.count() << " ms";
    return process.wait();
  }

  TempDir dir;
  std::string root = dir / "root";
};

TEST_F(CancelTest, SignalsCancelADownloadAndLeaveTheArchiveAsItWas) {
  struct Case {
    const char* name;
    int signal_number;
    int status;
  };
  for (const Case& c : {Case{"SIGINT", SIGINT, 130}, Case{"SIGTERM", SIGTERM, 143}}) {
    SCOPED_TRACE(c.name);
    const std::string before = archive_snapshot(root);
    TricklingServer server;
    KestrumProcess process({"--root", root, "download", server.url()}, dir / "scratch");
    const auto started = std::chrono::steady_clock::now();
    while (server.sent() < 40000 && std::chrono::steady_clock::now() - started < 20s)
      std::this_thread::sleep_for(5ms);
    ASSERT_GE(server.sent(), 40000u);

    const auto signalled = std::chrono::steady_clock::now();
    process.send(c.signal_number);
    const KestrumRun run = end_within(process, 5s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.err.ends_with("kestrum: Cancelled\n")) << run.err;
    EXPECT_EQ(run.out, "");
    // A download of unannounced length cannot resume: nothing of it stays.
    EXPECT_EQ(archive_snapshot(root), before);
  }
}

// The names in tmp, each cut to its suffix (".partial", ".record").
std::string tmp_suffixes(const std::string& tmp) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    const std::string name = entry.path().filename().string();
    names.push_back(name.substr(name.rfind('.')));
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names)
    text += name + " ";
  return text;
}

TEST_F(CancelTest, ADownloadKilledOrTerminatedHalfWayResumesWithARangeAndTheSameImage) {
  // Bytes that a splice at the wrong place could not reproduce.
  std::string body(6 * 1048576, '\0');
  std::uint32_t state = 12345;
  for (char& c : body) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  const std::size_t half = 3 * 1048576;

  // The same image downloaded in one go, into an archive of its own.
  quillfen_test::ImageServer whole(body);
  const KestrumRun uninterrupted =
      cli_test::run_kestrum({"--root", dir / "whole", "download", whole.url()}, dir / "scratch");
  ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
  const auto reference = KestrumDB(dir / "whole/kestrum.sqlite").list_items();
  ASSERT_EQ(reference.size(), 1u);

  struct Case {
    const char* name;
    int signal_number;
    int status;  // -1: ended by the signal itself
  };
  for (const Case& c : {Case{"SIGKILL", SIGKILL, -1}, Case{"SIGTERM", SIGTERM, 143}}) {
    SCOPED_TRACE(c.name);
    const std::size_t items = KestrumDB(root + "/kestrum.sqlite").list_items().size();
    quillfen_test::ImageServer server(body);
    server.stall_at = half;
    KestrumProcess process({"--root", root, "download", server.url()}, dir / "scratch");
    // Until the first half is on the disk.
    const auto started = std::chrono::steady_clock::now();
    const auto kept = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(root + "/tmp")) {
        if (entry.path().extension() == ".partial" && entry.file_size() == half)
          return true;
      }
      return false;
    };
    while (!kept() && std::chrono::steady_clock::now() - started < 20s)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(kept());
    process.send(c.signal_number);
    const KestrumRun stopped = end_within(process, 5s);
    EXPECT_EQ(stopped.status, c.status);
    // The body so far and its record stay; the index and the rest are unchanged.
    EXPECT_EQ(tmp_suffixes(root + "/tmp"), ".partial .record ");
    EXPECT_EQ(KestrumDB(root + "/kestrum.sqlite").list_items().size(), items);

    server.stall_at = 0;
    const KestrumRun resumed =
        cli_test::run_kestrum({"--root", root, "download", server.url()}, dir / "scratch");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The resume asks again for the last MiB it keeps, to compare it.
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(half - 1024 * 1024) + "-");
    EXPECT_EQ(requests[1].if_range, "\"v1\"");
    EXPECT_NE(resumed.err.find("Resuming download at " + human_bytes(half) + "\n"),
              std::string::npos)
        << resumed.err;
    const auto item = KestrumDB(root + "/kestrum.sqlite").get_item(std::stoll(resumed.out));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->sha256, reference[0].sha256);
    EXPECT_EQ(read_file(item->stored_path), body);
    EXPECT_TRUE(std::filesystem::is_empty(root + "/tmp"));
  }
}

TEST_F(CancelTest, ASecondSignalEndsItAtOnce) {
  // The index is locked, so listing waits for it and does not stop on the
  // first signal; the second one ends the process without waiting.
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open((root + "/kestrum.sqlite").c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  KestrumProcess process({"--root", root, "list"}, dir / "scratch");
  std::this_thread::sleep_for(500ms);
  process.send(SIGINT);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(process.running());
  const auto signalled = std::chrono::steady_clock::now();
  process.send(SIGTERM);
  const KestrumRun run = end_within(process, 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_EQ(run.status, 143);
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
}

TEST_F(CancelTest, CheckListsWhatTheIndexDoesNotAccountFor) {
  const auto check = [&] {
    return cli_test::run_kestrum({"--root", root, "check"}, dir / "scratch");
  };
  const std::string before = archive_snapshot(root);
  KestrumRun run = check();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(archive_snapshot(root), before);

  write_file(root + "/isos/stray.iso", "stray");
  std::filesystem::remove(root + "/isos/earlier.iso");
  run = check();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Unlisted file in isos: " + root +
                         "/isos/stray.iso\nMissing stored file of item 1: " + root +
                         "/isos/earlier.iso\n");

  // Reading only: a missing folder stays missing, and no archive is made.
  std::filesystem::remove_all(root + "/shards");
  const std::string damaged = archive_snapshot(root);
  EXPECT_EQ(check().status, 1);
  EXPECT_EQ(archive_snapshot(root), damaged);
  run = cli_test::run_kestrum({"--root", dir / "none", "check"}, dir / "scratch");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kestrum: No archive at " + (dir / "none") + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

}  // namespace
}  // namespace kestrum
