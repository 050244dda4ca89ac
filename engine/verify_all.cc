/*
 * Verifies the items of a database on several threads that share one Run. verify_all fills the
 * Run, starts the workers and joins them. Each worker claims the next item in work, hashes it with
 * the lock released, then books the outcome under the lock. Outcomes reach the sink in list order,
 * and the first exception from the sink or the progress function is kept in the Run and rethrown
 * on the calling thread.
 */
#include "engine/verify_all.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/hash_workers.h"

namespace kestrum {

std::string verification_line(const ItemVerification& verification) {
  const std::string subject = std::to_string(verification.id) + " " + verification.name;
  switch (verification.result) {
    case ItemVerification::Result::pass:
      return "PASS " + subject;
    case ItemVerification::Result::fail:
      return "FAIL " + subject + " " + verification.detail;
    case ItemVerification::Result::error:
      break;
  }
  return "ERROR " + subject + ": " + verification.detail;
}

std::string verify_all_summary_line(const VerifyAllSummary& summary) {
  return std::to_string(summary.items) + " items: " + std::to_string(summary.passed) + " PASS, " +
         std::to_string(summary.failed) + " FAIL, " + std::to_string(summary.errors) + " ERROR";
}

namespace {

// The state the workers share, guarded by `mutex`.
struct Run {
  std::mutex mutex;
  std::vector<ListRow> items;
  std::size_t next = 0;
  std::int64_t total = 0;
  std::int64_t finished_bytes = 0;
  std::vector<std::int64_t> current;  // bytes hashed of each worker's item
  // Outcomes that wait for an earlier item's before they go to the sink.
  std::vector<std::optional<ItemVerification>> ended;
  // Index of the first outcome the sink has not had yet; `ended` is drained up to here.
  std::size_t reported = 0;
  VerifyAllSummary summary;
  std::exception_ptr failure;
};

void work(const KestrumEngine& engine, Run& run, std::size_t worker, const VerificationSink& sink,
          const ProgressFn& progress) {
  for (;;) {
    ListRow item;
    std::size_t index = 0;
    {
      // A set failure stops further claims, while items already being verified run to their end.
      std::lock_guard lock(run.mutex);
      if (run.failure || run.next == run.items.size())
        return;
      index = run.next++;
      item = run.items[index];
    }
    // Sums finished items and every worker's current one: with 100 bytes finished and two workers
    // at 40 and 10, it reports 150. The lock is held during the call, so reports come one at a
    // time. An exception is parked, not thrown into verify_item, where it would pass for a
    // verification error.
    const auto report = [&](const Progress& step) {
      std::lock_guard lock(run.mutex);
      run.current[worker] = step.done;
      if (!progress || run.failure)
        return;
      std::int64_t done = run.finished_bytes;
      for (std::int64_t bytes : run.current)
        done += bytes;
      try {
        progress(Progress{Phase::verifying, done, run.total});
      } catch (...) {
        run.failure = std::current_exception();
      }
    };

    // Starts as an error, so a throwing verify_item only has to supply the detail.
    ItemVerification verification{item.id, item.name, ItemVerification::Result::error, {}};
    try {
      const VerifyResult result = engine.verify_item(item.id, report);
      verification.result =
          result.match ? ItemVerification::Result::pass : ItemVerification::Result::fail;
      verification.detail = result.digest;
    } catch (const std::exception& error) {
      verification.detail = error.what();
    }

    std::lock_guard lock(run.mutex);
    // Both updates happen under one lock; otherwise a report in between would count the item twice
    // or not at all.
    run.current[worker] = 0;
    run.finished_bytes += std::max<std::int64_t>(item.file_size, 0);
    switch (verification.result) {
      case ItemVerification::Result::pass:
        ++run.summary.passed;
        break;
      case ItemVerification::Result::fail:
        ++run.summary.failed;
        break;
      case ItemVerification::Result::error:
        ++run.summary.errors;
        break;
    }
    if (run.failure)
      return;
    run.ended[index] = std::move(verification);
    try {
      // Stops at the first gap: if item 1 ends before item 0, it waits, and the worker that ends
      // item 0 hands over both.
      for (; run.reported < run.ended.size() && run.ended[run.reported]; ++run.reported) {
        if (sink)
          sink(*run.ended[run.reported]);
        run.ended[run.reported].reset();
      }
    } catch (...) {
      run.failure = std::current_exception();
    }
  }
}

}  // namespace

VerifyAllSummary verify_all(const KestrumEngine& engine, const VerificationSink& sink,
                            const ProgressFn& progress) {
  Run run;
  run.items = engine.db->list_items();
  run.summary.items = run.items.size();
  // Negative sizes count as 0 here and in work, so the finished bytes add up to this total.
  for (const ListRow& item : run.items)
    run.total += std::max<std::int64_t>(item.file_size, 0);
  run.ended.resize(run.items.size());
  const unsigned worker_count = hash_workers();
  run.current.assign(worker_count, 0);

  std::vector<std::thread> workers;
  for (std::size_t worker = 0; worker < worker_count; ++worker) {
    try {
      workers.emplace_back([&, worker] { work(engine, run, worker, sink, progress); });
    } catch (const std::system_error&) {
      break;  // fewer threads than hoped for: those started do all the work
    }
  }
  if (workers.empty())
    work(engine, run, 0, sink, progress);
  for (std::thread& worker : workers)
    worker.join();
  if (run.failure)
    std::rethrow_exception(run.failure);
  return run.summary;
}

}  // namespace kestrum
