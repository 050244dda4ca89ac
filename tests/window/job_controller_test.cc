// The job controller on its own, without a window: events, refusals, stopping,
// the progress throttle and waiting for a job while the interface thread is
// needed by it.
#include <gtest/gtest.h>

#include <QMetaObject>
#include <QObject>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "archive/errors.h"
#include "window/job_controller.h"

namespace {

using namespace kestrum::window;

using namespace std::chrono_literals;

// Blocks until the token's stop is requested, then throws as the engine
// does; `kept_partial`, when given, receives how the stop was meant.
JobResult wait_for_stop(const kestrum::CancelToken& stop, bool* kept_partial = nullptr) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, stop.stop_token(), [] { return false; });
  if (kept_partial != nullptr)
    *kept_partial = stop.keeps_partial();
  throw kestrum::KestrumCancelled();
}

class JobControllerTest : public ::testing::Test {
 protected:
  // The job's one event, once the controller has put it.
  std::optional<JobEvent> next_event() {
    std::optional<JobEvent> event;
    const bool arrived =
        QTest::qWaitFor([&] { return (event = jobs.events().try_take()).has_value(); }, 10000);
    EXPECT_TRUE(arrived) << "no event within 10 s";
    return event;
  }

  QObject context;
  std::vector<kestrum::Progress> shown;
  JobController jobs{
      &context, [this](const kestrum::Progress& p, std::optional<double>) { shown.push_back(p); }};
};

TEST_F(JobControllerTest, EachOutcomeBecomesOneEventAndTheThreadIsJoined) {
  struct Case {
    const char* name;
    JobOperation operation;
    JobStatus status;
    JobResult result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"result", [](auto&, auto&) -> JobResult { return std::int64_t{7}; }, JobStatus::ok,
       std::int64_t{7}, ""},
      {"failure", [](auto&, auto&) -> JobResult { throw kestrum::KestrumError("Disk full: /x"); },
       JobStatus::failed, std::monostate{}, "Disk full: /x"},
      {"not an exception", [](auto&, auto&) -> JobResult { throw 5; }, JobStatus::failed,
       std::monostate{}, "Unknown error"},
      // Only a stop the operation itself reports counts as cancelled.
      {"cancelled", [](auto&, auto&) -> JobResult { throw kestrum::KestrumCancelled(); },
       JobStatus::cancelled, std::monostate{}, "Cancelled"},
      // A drive write stopped part-way says so by its result's type.
      {"partial image", [](auto&, auto&) -> JobResult { throw kestrum::PartialImageCancelled(); },
       JobStatus::cancelled, PartialImage{}, kestrum::PartialImageCancelled().what()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(jobs.start("Job...", c.operation));
    EXPECT_TRUE(jobs.holds_thread());
    const auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, c.status);
    EXPECT_EQ(event->label, "Job...");
    EXPECT_EQ(event->result.index(), c.result.index());
    if (const auto* id = std::get_if<std::int64_t>(&c.result)) {
      ASSERT_TRUE(std::holds_alternative<std::int64_t>(event->result));
      EXPECT_EQ(std::get<std::int64_t>(event->result), *id);
    }
    EXPECT_EQ(event->message, c.message);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !jobs.running(); }, 5000));
    // Taking the event of an ended job joins its thread.
    EXPECT_FALSE(jobs.take_event());
    EXPECT_FALSE(jobs.holds_thread());
  }
}

TEST_F(JobControllerTest, ShuttingDownStopsTheJobWaitsForItsCleanUpAndJoins) {
  // Nothing runs: nothing to stop or join.
  jobs.shut_down();
  EXPECT_FALSE(jobs.holds_thread());

  bool kept_partial = false;
  bool cleaned_up = false;
  ASSERT_TRUE(jobs.start("Waiting...", [&](auto&, const kestrum::CancelToken& stop) {
    try {
      return wait_for_stop(stop, &kept_partial);
    } catch (const kestrum::KestrumCancelled&) {
      // A clean-up that needs the interface thread, as a logged line does.
      std::this_thread::sleep_for(100ms);
      QMetaObject::invokeMethod(
          &context, [&] { cleaned_up = true; }, Qt::BlockingQueuedConnection);
      throw;
    }
  }));
  jobs.shut_down();
  EXPECT_TRUE(cleaned_up);
  EXPECT_TRUE(kept_partial);
  EXPECT_FALSE(jobs.running());
  EXPECT_FALSE(jobs.holds_thread());
  // The job's end stays to be taken.
  const auto event = jobs.take_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status, JobStatus::cancelled);

  // Destroying a controller during a job does the same.
  bool destroyed_kept_partial = false;
  {
    JobController short_lived(&context, {});
    ASSERT_TRUE(short_lived.start("Waiting...", [&](auto&, const kestrum::CancelToken& stop) {
      return wait_for_stop(stop, &destroyed_kept_partial);
    }));
  }
  EXPECT_TRUE(destroyed_kept_partial);
}

TEST_F(JobControllerTest, CancelStopsTheRunningJobAndOnlyIt) {
  // Nothing runs: nothing to cancel, and the next job is not affected.
  jobs.cancel();
  EXPECT_FALSE(jobs.cancel_requested());

  bool quit_kept_partial = true;
  ASSERT_TRUE(jobs.start("Waiting...", [&](auto&, const kestrum::CancelToken& stop) {
    return wait_for_stop(stop, &quit_kept_partial);
  }));
  EXPECT_TRUE(jobs.running());
  // One job at a time: a second one is refused and never runs.
  bool second_ran = false;
  EXPECT_FALSE(jobs.start("Second...", [&](auto&, auto&) -> JobResult {
    second_ran = true;
    return std::int64_t{1};
  }));
  EXPECT_FALSE(jobs.cancel_requested());

  const auto asked = std::chrono::steady_clock::now();
  jobs.cancel();
  EXPECT_TRUE(jobs.cancel_requested());
  const auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(event->status, JobStatus::cancelled);
  EXPECT_EQ(event->label, "Waiting...");
  EXPECT_FALSE(quit_kept_partial);
  EXPECT_FALSE(second_ran);

  // The next job has a fresh token; quitting stops it and says so.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !jobs.running(); }, 5000));
  std::promise<bool> stopped_at_start;
  ASSERT_TRUE(jobs.start("Again...", [&](auto&, const kestrum::CancelToken& stop) {
    stopped_at_start.set_value(stop.stop_requested());
    return wait_for_stop(stop, &quit_kept_partial);
  }));
  EXPECT_FALSE(stopped_at_start.get_future().get());
  jobs.quit();
  ASSERT_TRUE(next_event());
  EXPECT_TRUE(quit_kept_partial);
}

TEST_F(JobControllerTest, ProgressIsHandedOverAtMostTenTimesASecond) {
  std::promise<void> burst_seen;
  std::shared_future<void> gate = burst_seen.get_future().share();
  ASSERT_TRUE(jobs.start("Busy...", [gate](const kestrum::ProgressFn& progress, auto&) {
    // A burst of reports within far less than 100 ms: only the first passes.
    for (int block = 1; block <= 1000; ++block)
      progress({kestrum::Phase::hashing, block, 1000});
    gate.wait();
    std::this_thread::sleep_for(150ms);
    progress({kestrum::Phase::hashing, 1000, 1000});
    return JobResult{std::int64_t{0}};
  }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown.empty(); }, 5000));
  QTest::qWait(50);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].done, 1);
  burst_seen.set_value();
  ASSERT_TRUE(next_event());
  // The report posted just before the end may land after it: it is dropped
  // once the job has ended, so the count is one or two, never more.
  QTest::qWait(50);
  EXPECT_LE(shown.size(), 2u);
  if (shown.size() == 2) {
    EXPECT_EQ(shown[1].done, 1000);
  }
}

TEST_F(JobControllerTest, WaitingForTheEndServesAWorkerThatNeedsTheInterfaceThread) {
  bool handed_over = false;
  ASSERT_TRUE(jobs.start("Logging...", [&](auto&, const kestrum::CancelToken& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, stop.stop_token(), [] { return false; });
    // As a job logging a status text does: blocked until the interface
    // thread has run this, so an idle wait would never see the end.
    QMetaObject::invokeMethod(
        &context, [&] { handed_over = true; }, Qt::BlockingQueuedConnection);
    throw kestrum::KestrumCancelled();
    return JobResult{};
  }));
  jobs.cancel();
  EXPECT_TRUE(jobs.wait_for_end(5s));
  EXPECT_TRUE(handed_over);
  EXPECT_FALSE(jobs.running());

  // A job that does not end is waited for no longer than the limit.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(jobs.start("Stuck...", [gate](auto&, auto&) {
    gate.wait();
    return JobResult{std::int64_t{0}};
  }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(jobs.wait_for_end(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  release.set_value();
  EXPECT_TRUE(jobs.wait_for_end(5s));
}

}  // namespace
