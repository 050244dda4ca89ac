#include "engine/basics/ordered_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive/errors.h"

namespace kestrum::engine_test {
namespace {

using namespace std::chrono_literals;

// Work that ends later the earlier its index is, so that the workers finish
// out of order.
void uneven_work(std::size_t index, std::size_t count) {
  std::this_thread::sleep_for(std::chrono::milliseconds((count - index) % 4));
}

TEST(OrderedWork, TakesEveryIndexOnceInOrderOnAtMostItsWorkers) {
  struct Case {
    std::size_t count;
    unsigned workers;
  };
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{9, 1}, Case{17, 2}, Case{17, 4}}) {
    SCOPED_TRACE(std::to_string(c.count) + " indexes on " + std::to_string(c.workers));
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<unsigned> worker_numbers;
    std::vector<int> done(c.count, 0);
    std::vector<std::size_t> taken;
    const std::thread::id caller = std::this_thread::get_id();
    OrderedWork work(c.count, c.workers, {});
    work.run(
        [&](std::size_t index, unsigned worker) {
          uneven_work(index, c.count);
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
          worker_numbers.insert(worker);
          ++done[index];
        },
        [&](std::size_t index) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          std::lock_guard lock(mutex);
          EXPECT_EQ(done[index], 1) << "taken before its work ended: " << index;
          taken.push_back(index);
        });
    std::vector<std::size_t> expected(c.count);
    for (std::size_t i = 0; i < c.count; ++i)
      expected[i] = i;
    EXPECT_EQ(taken, expected);
    EXPECT_LE(threads.size(), c.workers);
    EXPECT_FALSE(threads.contains(caller));
    for (unsigned worker : worker_numbers)
      EXPECT_LT(worker, c.workers);
  }
}

TEST(OrderedWork, AFailureStopsNewWorkTakesWhatCameBeforeAndIsRethrown) {
  struct Case {
    const char* name;
    bool in_take;  // the take of index 5 throws, else its work
  };
  for (const Case c : {Case{"work", false}, Case{"take", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> highest_started = 0;
    std::vector<std::size_t> taken;
    OrderedWork work(400, 2, {});
    try {
      work.run(
          [&](std::size_t index, unsigned) {
            highest_started = std::max<std::size_t>(highest_started, index);
            uneven_work(index, 400);
            if (!c.in_take && index == 5)
              throw KestrumError("broken 5");
          },
          [&](std::size_t index) {
            if (c.in_take && index == 5)
              throw std::runtime_error("broken 5");
            taken.push_back(index);
          });
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), "broken 5");
    }
    EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    // Only what the other worker took while 5 ran, far from all of them.
    EXPECT_LT(highest_started.load(), 200u);
  }
}

TEST(OrderedWork, AStopStartsNothingMoreAndThrowsCancelledAfterTakingTheEndedPrefix) {
  CancelSource source;
  std::atomic<std::size_t> after_stop = 0;
  std::atomic<std::size_t> started = 0;
  std::vector<std::size_t> taken;
  OrderedWork work(100, 2, source.token());
  EXPECT_THROW(work.run(
                   [&](std::size_t index, unsigned) {
                     ++started;
                     if (source.stop_requested())
                       ++after_stop;
                     if (index == 6)
                       source.cancel();
                   },
                   [&](std::size_t index) { taken.push_back(index); }),
               KestrumCancelled);
  // Once the stop is requested no index is handed out: the other worker
  // runs at most the one it was given before. How far it got before the
  // stop depends on the scheduler; far from all of them.
  EXPECT_LE(after_stop.load(), 1u);
  EXPECT_LT(started.load(), 100u);
  ASSERT_GE(taken.size(), 6u);
  for (std::size_t i = 0; i < taken.size(); ++i)
    EXPECT_EQ(taken[i], i);

  // A stop after the last index ended is no failure.
  CancelSource late;
  OrderedWork finished(3, 2, late.token());
  std::size_t count = 0;
  finished.run([](std::size_t, unsigned) {},
               [&](std::size_t index) {
                 ++count;
                 if (index == 2)
                   late.cancel();
               });
  EXPECT_EQ(count, 3u);
}

TEST(OrderedWork, WaitForEarlierOrdersTheStepAfterItAndAStopWakesIt) {
  std::mutex mutex;
  std::vector<std::size_t> recorded;
  OrderedWork work(12, 3, {});
  work.run(
      [&](std::size_t index, unsigned) {
        uneven_work(index, 12);
        work.wait_for_earlier(index);
        std::lock_guard lock(mutex);
        recorded.push_back(index);
      },
      [](std::size_t) {});
  EXPECT_EQ(recorded, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  // Index 1 waits for index 0, which does not end until index 1 has woken
  // (or five seconds have passed): only the stop can wake it.
  CancelSource source;
  std::atomic<bool> woke = false;
  OrderedWork stopped(2, 2, source.token());
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.cancel();
  });
  EXPECT_THROW(stopped.run(
                   [&](std::size_t index, unsigned) {
                     if (index == 0) {
                       const auto limit = std::chrono::steady_clock::now() + 5s;
                       while (!woke && std::chrono::steady_clock::now() < limit)
                         std::this_thread::sleep_for(1ms);
                       throw KestrumCancelled();
                     }
                     try {
                       stopped.wait_for_earlier(1);
                     } catch (const KestrumCancelled&) {
                       woke = true;
                       throw;
                     }
                   },
                   [](std::size_t) {}),
               KestrumCancelled);
  stopper.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace kestrum::engine_test
