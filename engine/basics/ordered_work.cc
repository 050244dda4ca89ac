/*
 * Spreads numbered work over several threads and takes the results back on the calling thread in
 * index order. Workers draw indexes from one shared counter and mark each as ended under the
 * mutex, while run waits for the next mark, takes that index and moves on. A failure or a
 * requested stop ends the drawing of new indexes.
 */
#include "engine/basics/ordered_work.h"

#include <algorithm>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/errors.h"
#include "engine/basics/usable_cpus.h"

namespace kestrum {

unsigned hash_workers() {
  return usable_cpus();
}

OrderedWork::OrderedWork(std::size_t count, unsigned workers, CancelToken stop)
    : _count(count),
      _workers(workers),
      _stop(std::move(stop)),
      _ended(count, false),
      _failures(count) {}

void OrderedWork::_work(const Work& work, unsigned worker) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(_mutex);
      // The test and the draw share one lock, so once run sees a halt with _next not past its
      // index, that index can never start.
      if (_halted() || _next == _count)
        return;
      index = _next++;
    }
    std::exception_ptr failure;
    try {
      work(index, worker);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(_mutex);
      _ended[index] = true;
      _failures[index] = failure;
      _failed = _failed || failure;
      // With 0 and 2 ended this stays at 1; when 1 ends it moves on to 3.
      while (_ended_before < _count && _ended[_ended_before])
        ++_ended_before;
    }
    _changed.notify_all();
  }
}

void OrderedWork::wait_for_earlier(std::size_t index) {
  std::unique_lock lock(_mutex);
  _changed.wait(lock, [&] { return _ended_before >= index || _halted(); });
  if (_ended_before < index)
    throw KestrumCancelled();
}

void OrderedWork::run(const Work& work, const Take& take) {
  // Waiters wake when a stop is requested, not only when an index ends.
  const std::stop_callback wake(_stop.stop_token(), [this] {
    // Without the lock, a stop could fall between a waiter's test and its sleep, and the wake
    // would be lost.
    std::lock_guard lock(_mutex);
    _changed.notify_all();
  });

  std::vector<std::thread> threads;
  const auto join = [&] {
    {
      std::lock_guard lock(_mutex);
      _failed = true;  // nothing new starts; the running work ends
    }
    _changed.notify_all();
    for (std::thread& thread : threads)
      thread.join();
    threads.clear();
  };
  for (unsigned worker = 0; worker < std::min<std::size_t>(_workers, _count); ++worker) {
    try {
      threads.emplace_back([this, &work, worker] { _work(work, worker); });
    } catch (const std::system_error&) {
      break;  // fewer threads than hoped for: those started do all the work
    }
  }

  std::exception_ptr failure;
  std::size_t taken = 0;
  try {
    for (; taken < _count; ++taken) {
      if (threads.empty()) {
        // No thread could be started: the work runs here, one index at a time.
        if (_stop.stop_requested())
          break;
        {
          std::lock_guard lock(_mutex);
          _ended_before = taken;
        }
        try {
          work(taken, 0);
        } catch (...) {
          failure = std::current_exception();
          break;
        }
      } else {
        std::unique_lock lock(_mutex);
        // An index already drawn is waited for even after a halt: if 5 fails while 3 still runs, 3
        // is taken first.
        _changed.wait(lock, [&] { return _ended[taken] || (_next <= taken && _halted()); });
        if (!_ended[taken])
          break;
        if (_failures[taken]) {
          failure = _failures[taken];
          break;
        }
      }
      take(taken);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  join();
  if (failure)
    std::rethrow_exception(failure);
  if (taken < _count)
    throw KestrumCancelled();
}

}  // namespace kestrum
