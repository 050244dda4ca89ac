// The job controller in the window: status texts of whole jobs, the poll's handling of events,
// refusals while a job runs, and the progress bar.
#include <httplib.h>

#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "archive/errors.h"
#include "archive/rules.h"
#include "archive/sha256.h"
#include "tests/support/image_server.h"
#include "tests/support/loopback_server.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

using JobsTest = WindowTest;

TEST_F(JobsTest, LocalIngestShowsEachStepThenRefreshes) {
  open_window();
  const std::string iso = home / "debian-12.iso";
  // 3 MiB and 17 bytes, 3145745 in all, so the file does not end on a whole MiB.
  const std::string bytes = sample_bytes(3 * 1048576 + 17, 1);
  write_file(iso, bytes);
  // The blanks around the path must be trimmed, or the file would not be found.
  type("Local ISO", "  " + QString::fromStdString(iso) + " ");
  // Cleared after the window is set up and before the click, so that the whole list of texts can
  // be compared and an extra one fails the test.
  statuses.clear();
  click("Ingest Local ISO");
  ASSERT_TRUE(wait_for_job_reported());

  // The refresh after the job leaves its result on the status line.
  const QString size = QString::fromStdString(kestrum::human_bytes(bytes.size()));
  EXPECT_EQ(statuses,
            (QStringList{"Ingesting local ISO...", "Ingesting debian-12.iso (" + size + ")",
                         "Stored debian-12.iso as direct"}));
  ASSERT_EQ(rows(), 1);
  EXPECT_EQ(cell(0, 1), "debian-12.iso");
  // The cell holds the first 24 of the digest's 64 hexadecimal characters.
  EXPECT_EQ(cell(0, 5).toStdString(), kestrum::sha256_file(iso).substr(0, 24));
  // Stored as direct, the image is one file with the same bytes as its source.
  EXPECT_EQ(read_file(default_root() + "/isos/debian-12.iso"), bytes);
  EXPECT_TRUE(app->job_area().progress_bar()->isHidden());
}

TEST_F(JobsTest, DownloadShowsEachStepThenRefreshes) {
  open_window();
  const std::string bytes = sample_bytes(2 * 1048576 + 5, 2);
  quillfen_test::LoopbackServer server;
  // The handler refers to `bytes` without copying it. That holds because `bytes` is declared
  // before the server and so is destroyed after it.
  server.Get("/pub/netinst.iso", [&bytes](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/octet-stream");
  });
  server.start();
  const std::string url = server.url("/pub/netinst.iso");
  // A leading blank and a trailing tab this time; the recorded source_url below must be the bare
  // address.
  type("Download URL", QString::fromStdString(" " + url + "\t"));
  statuses.clear();
  click("Download + Ingest");
  ASSERT_TRUE(wait_for_job_reported());

  const QString size = QString::fromStdString(kestrum::human_bytes(bytes.size()));
  // The item's name, netinst.iso, is the last part of the URL's path.
  EXPECT_EQ(
      statuses,
      (QStringList{"Downloading and ingesting...", QString::fromStdString("Downloading " + url),
                   "Ingesting netinst.iso (" + size + ")", "Stored netinst.iso as direct"}));
  ASSERT_EQ(rows(), 1);
  // Column 0 shows the item's id, which leads from the row back to its index entry.
  const auto item = index()->get_item(cell(0, 0).toLongLong());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->source_url, url);
  EXPECT_TRUE(app->job_area().progress_bar()->isHidden());
}

TEST_F(JobsTest, VerificationReportsPassThenFailWithTheCurrentDigest) {
  open_window();
  const std::string iso = home / "fedora.iso";
  write_file(iso, sample_bytes(1048576, 3));
  const std::string recorded = kestrum::sha256_file(iso);
  // Ingested without a job, so the table has no row to select until the index is refreshed.
  const std::int64_t id = app->current().archive->ingest_file(iso);
  click("Refresh Index");
  select_item(id);

  statuses.clear();
  // The dialog is announced before the click, since one that is not expected fails the test.
  dialogs->expect_information(
      QString::fromStdString("Verification: PASS\n\nCurrent SHA256:\n" + recorded));
  click("Verify Checksum");
  ASSERT_TRUE(wait_for_status("Checksum OK"));
  // The status text and the dialog are separate effects of one event, so each is waited for before
  // the texts are compared.
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  EXPECT_EQ(statuses, (QStringList{"Verifying checksum...", "Checksum OK"}));

  // One changed byte in the stored file.
  const std::string stored = default_root() + "/isos/fedora.iso";
  std::string bytes = read_file(stored);
  // Exclusive-or with 1 changes the byte whatever its value was, and the file keeps its length.
  // The cast is there because the operation yields an int.
  bytes[1000] = static_cast<char>(bytes[1000] ^ 0x01);
  write_file(stored, bytes);
  // The dialog must show the digest of the damaged file, not the recorded one, so it is computed
  // afresh here.
  const std::string current = kestrum::sha256_file(stored);
  // Guards the rest of the test: with equal digests a FAIL would prove nothing.
  ASSERT_NE(current, recorded);

  statuses.clear();
  dialogs->expect_information(
      QString::fromStdString("Verification: FAIL\n\nCurrent SHA256:\n" + current));
  click("Verify Checksum");
  ASSERT_TRUE(wait_for_status("Checksum mismatch"));
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  EXPECT_EQ(statuses, (QStringList{"Verifying checksum...", "Checksum mismatch"}));
  for (const auto& call : dialogs->calls())
    EXPECT_EQ(call.title, "Quillfen");
}

TEST_F(JobsTest, RebuildWritesTheImageIntoTheChosenFolder) {
  open_window();
  const std::string iso = home / "ubuntu.iso";
  const std::string bytes = sample_bytes(1048576 + 3, 4);
  write_file(iso, bytes);
  const std::int64_t id = app->current().archive->ingest_file(iso);
  click("Refresh Index");
  select_item(id);

  TempDir out;
  // The test does not create this folder itself. The blank in its name checks that the path is
  // passed on whole.
  const std::string folder = out / "rebuilt here";
  dialogs->queue_directory(QString::fromStdString(folder));
  dialogs->expect_information(QString::fromStdString("Rebuilt ISO to:\n" + folder + "/ubuntu.iso"));
  statuses.clear();
  click("Rebuild To Folder");
  ASSERT_TRUE(wait_for_status("Rebuild complete"));
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  EXPECT_EQ(statuses, (QStringList{"Rebuilding ISO...", "Rebuild complete"}));
  // Reading the image back from the chosen folder proves more than the dialog, which only names
  // the path.
  EXPECT_EQ(read_file(folder + "/ubuntu.iso"), bytes);
  EXPECT_EQ(dialogs->calls_of(ScriptedDialogs::Kind::directory)[0].title, "Choose output folder");
}

TEST_F(JobsTest, FailedJobsShowTheirMessageUnchanged) {
  open_window();
  // This path is never written, so the ingest fails inside the job and the error comes back as an
  // event.
  const std::string missing = home / "missing.iso";
  type("Local ISO", QString::fromStdString(missing));
  statuses.clear();
  dialogs->expect_error(QString::fromStdString("Source not found: " + missing));
  click("Ingest Local ISO");
  ASSERT_TRUE(wait_for_status("Job failed"));
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  EXPECT_EQ(statuses, (QStringList{"Ingesting local ISO...", "Job failed"}));

  // Whatever the operation throws ends as one error event.
  struct Case {
    // `message` is the exact text the error dialog must show.
    std::string name;
    JobOperation operation;
    QString message;
  };
  const std::vector<Case> cases = {
      {"std::exception",
       [](const kestrum::ProgressFn&, const kestrum::CancelToken&) -> JobResult {
         // For a standard exception the dialog shows what() as it stands, with nothing put before
         // it.
         throw std::runtime_error("disk on fire: /dev/testdrive");
       },
       "disk on fire: /dev/testdrive"},
      {"anything else",
       [](const kestrum::ProgressFn&, const kestrum::CancelToken&) -> JobResult { throw 42; },
       "Unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts are compared as a whole for each case, so those of the case before have to go
    // first.
    statuses.clear();
    dialogs->expect_error(c.message);
    app->run_job("Odd job...", c.operation);
    ASSERT_TRUE(wait_for_status("Job failed"));
    ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
    EXPECT_EQ(statuses, (QStringList{"Odd job...", "Job failed"}));
  }
}

TEST_F(JobsTest, SecondJobIsRefusedWhileOneRuns) {
  open_window();
  // hold_job() starts a job that stays running until release() is called, which leaves time to try
  // a second one.
  HeldJob& held = hold_job();
  EXPECT_EQ(status(), "Holding...");
  EXPECT_TRUE(app->jobs().running());

  // Atomic because a job that did run would set it from the worker's thread while the test reads
  // it on this one.
  std::atomic<bool> refused_ran{false};
  dialogs->expect_warning("A job is already running");
  app->run_job("Refused...",
               [&](const kestrum::ProgressFn&, const kestrum::CancelToken&) -> JobResult {
                 refused_ran = true;
                 return std::int64_t{1};
               });
  EXPECT_EQ(dialogs->calls().back().title, "Quillfen");
  // The refused job's label must not replace that of the running one.
  EXPECT_EQ(status(), "Holding...");

  held.release();
  ASSERT_TRUE(wait_for_status("Job complete"));
  // Stay a few poll periods to see that nothing else arrives.
  QTest::qWait(500);
  EXPECT_FALSE(refused_ran.load());
  // A second "Job complete" would mean that the refused job had been kept and run later.
  EXPECT_EQ(statuses.count("Job complete"), 1);
  EXPECT_EQ(statuses, (QStringList{"Holding...", "Job complete"}));
}

TEST_F(JobsTest, OnePassHandlesWaitingEventsInOrderEachWithItsDialog) {
  // No job runs in this test. Events are put straight into the controller's queue, and the
  // window's poll must treat them like those of real jobs.
  open_window();
  statuses.clear();
  // The result's type alone decides how a success is shown, whatever the label.
  app->jobs().events().put({JobStatus::ok, "Whatever", kestrum::VerifyResult{false, kDigestB}, {}});
  // This failure carries the same label as the success after it, so the status and not the label
  // has to decide between an error and a result.
  app->jobs().events().put({JobStatus::failed, "Rebuilding ISO...", {}, "Disk full: /out/x.iso"});
  app->jobs().events().put({JobStatus::ok,
                            "Rebuilding ISO...",
                            kestrum::RebuildResult{"/out/x.iso", true, kDigestA, ""},
                            {}});
  // Expectations may follow the events here: the poll runs on this thread and gets its turn only
  // when wait_until() lets the event loop run. Their order is that of the queue.
  dialogs->expect_information(
      QString::fromStdString("Verification: FAIL\n\nCurrent SHA256:\n" + kDigestB));
  dialogs->expect_error("Disk full: /out/x.iso");
  dialogs->expect_information("Rebuilt ISO to:\n/out/x.iso");
  // The three are taken by one poll pass.
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  // One text for each event, in the order they were put in.
  EXPECT_EQ(statuses, (QStringList{"Checksum mismatch", "Job failed", "Rebuild complete"}));
  EXPECT_FALSE(app->jobs().events().try_take());
}

TEST_F(JobsTest, ADriveWriteIsShownAsPassedByEachDrivesVerdictNotItsText) {
  open_window();
  // A write is of the selected item, whose detail text is read again after it.
  const std::int64_t id = add_item("a.iso", "linux", kDigestA);
  // The item was added behind the window's back, so the table is refreshed before its row can be
  // selected.
  app->refresh_table();
  select_item(id);
  // Each case pairs the drives' lines and verdicts with the expected status text. That text
  // depends on the number of drives too: one that passed gives "Drive written and read back", two
  // give "Drives written and read back".
  struct Case {
    const char* name;
    std::vector<DriveLine> drives;
    QString status;
  };
  // A line that reads as a pass but is no pass counts as what it is.
  const std::vector<Case> cases = {
      {"one passed",
       {{"Wrote a.iso to /dev/loop-test0 and read it back: PASS", true}},
       "Drive written and read back"},
      {"one not passed",
       {{"Wrote a.iso to /dev/loop-test0 and read it back: PASS", false}},
       "Read-back mismatch"},
      {"all passed",
       {{"first: PASS", true}, {"second: PASS", true}},
       "Drives written and read back"},
      {"one of two failed",
       {{"first: PASS", true}, {"Device busy: /dev/loop-test1", false}},
       "Not every drive passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList lines;
    for (const DriveLine& drive : c.drives)
      lines << QString::fromStdString(drive.line);
    // The dialog shows the drives' lines joined and unaltered, even the one that says PASS for a
    // drive that did not pass.
    dialogs->expect_information(lines.join('\n'));
    app->jobs().events().put({JobStatus::ok, "Writing to drive...", DrivesWritten{c.drives}, {}});
    ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
    EXPECT_EQ(status(), c.status);
  }
}

TEST_F(JobsTest, FailureWhileHandlingAnEventIsShownAndPollingGoesOn) {
  open_window();
  statuses.clear();
  // A success without a result cannot be shown: it is reported as a failure.
  app->jobs().events().put({JobStatus::ok, "Rebuilding ISO...", std::monostate{}, {}});
  // Waiting behind the event that cannot be shown, this one must still be handled.
  app->jobs().events().put(
      {JobStatus::ok, "Verifying checksum...", kestrum::VerifyResult{true, kDigestA}, {}});
  dialogs->expect_error("The job ended without a result");
  dialogs->expect_information(
      QString::fromStdString("Verification: PASS\n\nCurrent SHA256:\n" + kDigestA));
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  EXPECT_EQ(dialogs->calls()[0].title, "Quillfen");
  // The first event ends as a failed job although its status was ok; the second is shown as usual.
  EXPECT_EQ(statuses, (QStringList{"Job failed", "Checksum OK"}));

  // Later events are still collected by the timer.
  app->jobs().events().put({JobStatus::failed, "Ingesting local ISO...", {}, "later"});
  dialogs->expect_error("later");
  ASSERT_TRUE(wait_for_status("Job failed"));
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
}

TEST_F(JobsTest, ProgressBarShowsWhatTheJobDoesAndHidesAfterIt) {
  open_window();
  ASSERT_TRUE(app->job_area().progress_bar()->isHidden());
  constexpr std::int64_t kMB = 1048576;
  // Three gates let the test lead the job step by step: the worker sends a report, then blocks
  // until the test has checked the bar and opens the next gate. Shared futures are used because
  // the job's function object must be copyable, which a plain future would prevent.
  std::promise<void> first_seen;
  std::shared_future<void> first_gate = first_seen.get_future().share();
  std::promise<void> measured_seen;
  std::shared_future<void> measured_gate = measured_seen.get_future().share();
  std::promise<void> finish;
  std::shared_future<void> finish_gate = finish.get_future().share();
  app->run_job("Verifying checksum...",
               [first_gate, measured_gate, finish_gate](const kestrum::ProgressFn& progress,
                                                        const kestrum::CancelToken&) -> JobResult {
                 // 250 of 1000 MB, which the bar must show as 250 of its 1000 steps and as 25%.
                 progress({kestrum::Phase::hashing, 250 * kMB, 1000 * kMB});
                 first_gate.wait();
                 // Reports within the throttle interval are dropped.
                 std::this_thread::sleep_for(std::chrono::milliseconds(150));
                 // 600 of 1000 MB. Coming more than 100 ms after the first report, it is passed on
                 // and gives the window two points to measure a rate between.
                 progress({kestrum::Phase::hashing, 600 * kMB, 1000 * kMB});
                 measured_gate.wait();
                 std::this_thread::sleep_for(std::chrono::milliseconds(150));
                 // A total of -1 stands for an unknown length; the phase changes with the same
                 // report.
                 progress({kestrum::Phase::downloading, 4096, -1});
                 finish_gate.wait();
                 return kestrum::VerifyResult{true, kDigestA};
               });
  // The first report: nothing measured yet, so no rate.
  ASSERT_TRUE(wait_until([&] { return !app->job_area().progress_bar()->isHidden(); }));
  EXPECT_EQ(app->job_area().progress_bar()->maximum(), 1000);
  EXPECT_EQ(app->job_area().progress_bar()->value(), 250);
  EXPECT_EQ(app->job_area().progress_bar()->text(), "25% hashing");
  EXPECT_EQ(status(), "Verifying checksum...");

  // 350 MB later, a rate.
  first_seen.set_value();
  ASSERT_TRUE(wait_until([&] { return app->job_area().progress_bar()->value() == 600; }));
  // The rate depends on how fast the test runs, so only its form, with one decimal place, and its
  // being above zero are checked.
  const QRegularExpression measured(R"(^60% hashing (\d+\.\d) MB/s$)");
  const QRegularExpressionMatch match = measured.match(app->job_area().progress_bar()->text());
  ASSERT_TRUE(match.hasMatch()) << app->job_area().progress_bar()->text().toStdString();
  EXPECT_GT(match.captured(1).toDouble(), 0.0);

  // A new phase starts without a rate; an unknown length turns the bar into
  // a busy indicator.
  measured_seen.set_value();
  // A maximum of 0 is how a QProgressBar is made a busy indicator.
  ASSERT_TRUE(wait_until([&] { return app->job_area().progress_bar()->maximum() == 0; }));
  // format() is asked and not text(), because text() is empty while a progress bar is a busy
  // indicator.
  EXPECT_EQ(app->job_area().progress_bar()->format(), "downloading");
  EXPECT_FALSE(app->job_area().progress_bar()->isHidden());

  dialogs->expect_information();
  finish.set_value();
  ASSERT_TRUE(wait_for_status("Checksum OK"));
  EXPECT_TRUE(app->job_area().progress_bar()->isHidden());
  EXPECT_EQ(statuses.last(), "Checksum OK");
}

// A job that runs until it is asked to stop, then ends as a cancelled
// engine operation does. `kept_partial` receives how the stop was meant.
JobOperation until_stopped(std::shared_ptr<std::atomic<bool>> kept_partial) {
  // The shared pointer is captured by value, so the flag lives as long as either the job or the
  // test holds it.
  return [kept_partial](const kestrum::ProgressFn&, const kestrum::CancelToken& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a notification or a spurious wake-up cannot end the wait;
    // only a stop request does.
    woken.wait(lock, stop.stop_token(), [] { return false; });
    // Stored before the throw, so the flag is set by the time the job's end can be seen.
    kept_partial->store(stop.keeps_partial());
    throw kestrum::KestrumCancelled();
    // Never reached, but needed: without it the lambda's return type would be deduced as void and
    // it would not convert to a JobOperation.
    return JobResult{};
  };
}

TEST_F(JobsTest, CancelButtonShowsDuringAJobAndEndsItWithoutADialog) {
  open_window();
  QPushButton* cancel = app->job_area().cancel_button();
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->isHidden());
  EXPECT_EQ(cancel, button("Cancel"));

  // Starts as true, so the false expected at the end can only come from the job having seen a
  // plain cancel.
  auto kept_partial = std::make_shared<std::atomic<bool>>(true);
  statuses.clear();
  app->run_job("Waiting...", until_stopped(kept_partial));
  // No wait is needed before this check: run_job() itself brings the button up.
  EXPECT_FALSE(cancel->isHidden());
  EXPECT_TRUE(cancel->isEnabled());
  // Long enough for several polls, none of which may end the job or put the button away.
  QTest::qWait(300);
  EXPECT_TRUE(app->jobs().running());

  click("Cancel");
  // The button is disabled by the click itself, while the job may still be stopping, so it cannot
  // be pressed twice for one job.
  EXPECT_FALSE(cancel->isEnabled());
  // The strict dialog script fails the test on any dialog.
  ASSERT_TRUE(wait_for_status("Job cancelled", 5000));
  EXPECT_EQ(statuses, (QStringList{"Waiting...", "Job cancelled"}));
  EXPECT_FALSE(kept_partial->load());
  EXPECT_TRUE(cancel->isHidden());
  EXPECT_TRUE(app->job_area().progress_bar()->isHidden());
  const std::vector<std::string> log = read_lines(default_root() + "/logs/kestrum.log");
  ASSERT_FALSE(log.empty());
  // Only the end of the log line is compared, as what stands before the bracket is not this test's
  // concern.
  EXPECT_TRUE(log.back().ends_with("] Job cancelled")) << log.back();
  EXPECT_TRUE(dialogs->calls().empty());

  // The next job shows the button again, usable.
  HeldJob& held = hold_job();
  EXPECT_FALSE(cancel->isHidden());
  // The click above disabled the button, so a new job has to enable it as well as show it.
  EXPECT_TRUE(cancel->isEnabled());
  held.release();
  ASSERT_TRUE(wait_for_status("Job complete"));
  EXPECT_TRUE(cancel->isHidden());
}

TEST_F(JobsTest, CancelStopsADownloadWithinASecondAndLeavesNothing) {
  open_window();
  quillfen_test::ImageServer server(sample_bytes(4 * 1048576, 6));
  // The server is set to stall after 1 MiB of the 4 MiB image, so the download is still under way
  // when Cancel is clicked.
  server.stall_at = 1048576;
  type("Download URL", QString::fromStdString(server.url()));
  statuses.clear();
  click("Download + Ingest");
  // Waits until the first MiB has been sent, so that the cancel meets a transfer in progress and
  // not one about to begin.
  ASSERT_TRUE(wait_until([&] { return server.sent() >= 1048576; }));

  const auto pressed = std::chrono::steady_clock::now();
  click("Cancel");
  // The wait allows 5 seconds, more than the limit checked next, so a slow stop is reported as a
  // missed limit and not as a wait that ran out.
  ASSERT_TRUE(wait_until([&] { return !app->jobs().running(); }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(1));
  ASSERT_TRUE(wait_for_status("Job cancelled", 5000));
  EXPECT_EQ(statuses.last(), "Job cancelled");
  EXPECT_FALSE(statuses.contains("Job failed"));
  // An explicit cancel keeps nothing for a resume.
  EXPECT_TRUE(std::filesystem::is_empty(default_root() + "/tmp"));
  // Neither a partial file nor a stored image may remain, and the table must stay without a row.
  EXPECT_TRUE(std::filesystem::is_empty(default_root() + "/isos"));
  EXPECT_EQ(rows(), 0);
}

TEST_F(JobsTest, ClosingDuringAJobAsksFirst) {
  open_window();
  app->show();
  const QString question = "A job is still running. Cancel it and quit?";

  // No: the window and the job go on.
  auto kept_partial = std::make_shared<std::atomic<bool>>(false);
  app->run_job("Waiting...", until_stopped(kept_partial));
  dialogs->queue_question(false, question);
  // close() returns false when the window refuses the close event, as it must after the answer no.
  EXPECT_FALSE(app->close());
  EXPECT_EQ(dialogs->calls().back().title, "Quillfen");
  EXPECT_TRUE(app->isVisible());
  // The job must still run some time later, which shows that the refused close did not ask it to
  // stop.
  QTest::qWait(200);
  EXPECT_TRUE(app->jobs().running());

  // Yes: the job is stopped for quitting and has ended when the window closes.
  dialogs->queue_question(true, question);
  EXPECT_TRUE(app->close());
  // Checked without waiting: by the time close() returns, the job has ended and its thread has
  // been joined.
  EXPECT_FALSE(app->jobs().running());
  EXPECT_FALSE(app->jobs().holds_thread());
  // Quitting stops the job with its partial work to be kept, unlike the Cancel button, which keeps
  // nothing.
  EXPECT_TRUE(kept_partial->load());
  EXPECT_FALSE(app->isVisible());

  // The log records the cancel as it records any other.
  const std::vector<std::string> log = read_lines(default_root() + "/logs/kestrum.log");
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().ends_with("] Job cancelled")) << log.back();

  // With no job running, closing asks nothing.
  app->show();
  // No answer is queued here, so a question would fail the test. The count of two below confirms
  // that the questions were those of the two earlier closes.
  EXPECT_TRUE(app->close());
  const auto asked = dialogs->calls_of(ScriptedDialogs::Kind::question);
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& call : asked)
    EXPECT_EQ(call.buttons, (QStringList{"Cancel Job and Quit", "Keep Running"}));
}

}  // namespace
}  // namespace window_test
