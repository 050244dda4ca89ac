#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/engine_records.h"

namespace kestrum {

// How many files an operation over many items hashes at the same time: one
// per CPU this process may use (usable_cpus()). Each file's reading already
// overlaps its hashing (HashStream). Any thread.
unsigned hash_workers();

// Works through the indexes 0 .. count - 1 on a few threads of its own, each
// taking the next index in increasing order, while the calling thread takes
// the results in that same order: many items are hashed or stored at once,
// and still reported one by one in their list's order. One run per object.
class OrderedWork {
 public:
  // The work of one index, on the worker thread numbered `worker` (below the
  // worker count). Results go where the caller keeps them, by index.
  using Work = std::function<void(std::size_t index, unsigned worker)>;
  // Takes the result of one index, on the calling thread.
  using Take = std::function<void(std::size_t index)>;

  // `workers` threads at most (fewer when the system gives fewer; none means
  // the calling thread does the work itself), for `count` indexes, stopped by
  // `stop`.
  OrderedWork(std::size_t count, unsigned workers, CancelToken stop);
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Runs `work` for every index and calls `take` for each, in index order,
  // once its work has ended; returns when all are taken and every thread has
  // ended. Once a stop is requested no further index starts (the running
  // work is to stop itself through the same token). A work or take that
  // throws also keeps further indexes from starting; the indexes before the
  // earliest failure are still taken, the threads are joined, and that
  // failure is rethrown. A stop that left an index untaken without any
  // failure throws KestrumCancelled.
  void run(const Work& work, const Take& take);

  // For a work that must come after the work of every earlier index (the
  // step that records its result, say): blocks until those have ended.
  // Throws KestrumCancelled when a stop is requested, or the run fails,
  // before that. Any worker thread of this run.
  void wait_for_earlier(std::size_t index);

  const CancelToken& stop() const { return _stop; }

 private:
  // The loop of one worker thread.
  void _work(const Work& work, unsigned worker);
  // Whether no index can start any more; with `_mutex` held.
  bool _halted() const { return _failed || _stop.stop_requested(); }

  const std::size_t _count;
  const unsigned _workers;
  const CancelToken _stop;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::size_t _next = 0;                      // the next index to start
  std::size_t _ended_before = 0;              // every index below this has ended
  std::vector<bool> _ended;                   // by index
  std::vector<std::exception_ptr> _failures;  // by index
  bool _failed = false;
};

}  // namespace kestrum
