/*
 * Verifies the items listed in the index on several threads and reports them in list order.
 * Workers hash items through verify_stored_item and leave each outcome in `ended`; a second
 * function, run by OrderedWork for one index at a time, counts it and passes it to the sink.
 * Progress from the workers is summed under one mutex. An item that fails to verify becomes an
 * ERROR outcome and the run goes on, while a stop or an exception from the progress function ends
 * it.
 */
#include "engine/upkeep/verify_all.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/errors.h"
#include "engine/basics/hash_stream.h"
#include "engine/basics/ordered_work.h"
#include "engine/reading/rebuild_verify.h"

namespace kestrum {

// Gives "PASS 7 name", "FAIL 7 name digest" or "ERROR 7 name: message"; for a FAIL the detail is
// the digest just computed, not the expected one.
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

VerifyAllSummary verify_all(const KestrumDB& db, const FileOps& ops, const VerificationSink& sink,
                            const ProgressFn& progress, const CancelToken& stop, unsigned workers) {
  const std::vector<ListRow> items = db.list_items();
  VerifyAllSummary summary;
  summary.items = items.size();
  // A negative size counts as 0 here and again when an item ends, so that the finished bytes add
  // up to this total.
  std::int64_t total = 0;
  for (const ListRow& item : items)
    total += std::max<std::int64_t>(item.file_size, 0);

  // Sized before the threads start: a worker writes only the slot of its own item, and no slot
  // moves while others are in use.
  std::vector<ItemVerification> ended(items.size());
  // Asking for 0 workers gives one, since `current` needs a slot for each worker number.
  workers = std::max(workers, 1u);
  OrderedWork work(items.size(), workers, stop);
  // The streams running at once share one budget, whatever the core count.
  const std::size_t blocks =
      blocks_per_stream(static_cast<unsigned>(std::min<std::size_t>(workers, items.size())));
  // Progress is the bytes of the items done plus those hashed so far of each
  // worker's item, reported by one worker at a time.
  std::mutex progress_mutex;
  std::int64_t finished_bytes = 0;
  std::vector<std::int64_t> current(workers, 0);
  // Tells an exception of the progress function from an item's own error, as both come out of
  // verify_stored_item. It is atomic because the handler reads it without the mutex.
  std::atomic<bool> progress_threw = false;

  const auto verify = [&](std::size_t index, unsigned worker) {
    const ListRow& item = items[index];
    const auto report = [&](const Progress& step) {
      std::lock_guard lock(progress_mutex);
      // step.done is the item's count so far, not an increase, so it replaces the slot. With 100
      // bytes finished and two workers at 30 and 20, the report says 150.
      current[worker] = step.done;
      if (!progress)
        return;
      std::int64_t done = finished_bytes;
      for (std::int64_t bytes : current)
        done += bytes;
      try {
        progress(Progress{Phase::verifying, done, total});
      } catch (...) {
        progress_threw = true;
        throw;
      }
    };
    // Starts as an error, so the handler below has only the message to fill in.
    ItemVerification verification{item.id, item.name, ItemVerification::Result::error, {}};
    try {
      // Outcomes are recorded in list order, so that a stop leaves recorded
      // exactly those reported.
      const VerifyResult result = verify_stored_item(
          db, item.id, report, stop, ops, [&] { work.wait_for_earlier(index); }, blocks);
      verification.result =
          result.match ? ItemVerification::Result::pass : ItemVerification::Result::fail;
      verification.detail = result.digest;
    } catch (const KestrumCancelled&) {
      throw;
    } catch (const std::exception& error) {
      // What the progress function threw ends the run, as it does elsewhere.
      if (progress_threw)
        throw;
      verification.detail = error.what();
    }
    // Clearing the slot and adding the item's full size happen under one lock, so no report counts
    // its bytes twice or drops them. An item that failed early also adds its full size, which
    // keeps the sum moving to the total.
    std::lock_guard lock(progress_mutex);
    current[worker] = 0;
    finished_bytes += std::max<std::int64_t>(item.file_size, 0);
    ended[index] = std::move(verification);
  };

  // The summary needs no lock, as these calls come one by one in list order.
  work.run(verify, [&](std::size_t index) {
    switch (ended[index].result) {
      case ItemVerification::Result::pass:
        ++summary.passed;
        break;
      case ItemVerification::Result::fail:
        ++summary.failed;
        break;
      case ItemVerification::Result::error:
        ++summary.errors;
        break;
    }
    if (sink)
      sink(ended[index]);
  });
  return summary;
}

}  // namespace kestrum
