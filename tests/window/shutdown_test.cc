// Closing the window while a job runs: the program, run in a child process
// through its own entry, asks, cancels the job on Yes, waits for its
// clean-up and ends cleanly, and the archive stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/fault_helpers.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/trickling_server.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

using namespace std::chrono_literals;

using quillfen_test::TricklingServer;

TEST(ShutdownTest, ClosingTheWindowDuringAJobCancelsItAndEndsCleanly) {
  TempDir home;
  const std::string root = home / "Quillfen";
  // An archive with an item stored before the program starts.
  const std::string earlier_image = sample_bytes(300000, 3);
  std::int64_t earlier_id = 0;
  {
    auto paths = std::make_shared<kestrum::KestrumPaths>(root);
    paths->ensure();
    auto db = std::make_shared<kestrum::KestrumDB>(paths->db);
    write_file(home / "earlier.iso", earlier_image);
    earlier_id = kestrum::KestrumArchive(paths, db, {}).ingest_file(home / "earlier.iso");
  }
  TricklingServer server;

  // The program's output and errors go to one file.
  const std::string output = home / "output";
  const pid_t child = quillfen_test::spawn_program(
      SHUTDOWN_CHILD, {server.url(), "500"}, {"HOME=" + home.path, "QT_QPA_PLATFORM=offscreen"},
      output, output);
  ASSERT_GT(child, 0);
  // The download alone would take minutes; the program must be gone within
  // seconds of the window closing half a second in, the question answered.
  const std::optional<int> ended = quillfen_test::wait_within(child, 15s);
  if (!ended)
    FAIL() << "the program did not end after its window closed:\n" << read_file(output);
  const int status = *ended;

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << read_file(output);
  const std::string printed = read_file(output);
  for (const char* sign : {"Sanitizer", "runtime error", "terminate called", "Aborted",
                           "QThread: Destroyed", "QObject::"}) {
    EXPECT_EQ(printed.find(sign), std::string::npos) << printed;
  }
  // The job was still fetching when the program ended.
  EXPECT_GT(server.sent(), 0u);
  const std::string log = read_file(root + "/logs/kestrum.log");
  EXPECT_NE(log.find("] Downloading " + server.url() + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Stored "), std::string::npos) << log;
  // The cancelled download cleaned up: nothing of it stays in tmp.
  EXPECT_TRUE(std::filesystem::is_empty(root + "/tmp"));

  // The archive is as it was: sound, with its one item.
  kestrum::engine_test::expect_archive_sound(root, {{earlier_id, earlier_image}}, home / "checks");
  EXPECT_EQ(kestrum::KestrumDB(root + "/kestrum.sqlite").list_items().size(), 1u);
}

}  // namespace
}  // namespace window_test
