#include "engine/basics/hash_write_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/basics/thread_start.h"

namespace kestrum {

HashWriteQueue::HashWriteQueue(std::unique_ptr<Sha256> hash, BlockSink write)
    : _hash(hash ? std::move(hash) : std::make_unique<Sha256>()),
      _write(std::move(write)),
      _buffers(std::make_unique_for_overwrite<std::byte[]>(RING * BLOCK)) {
  _hasher = start_thread([this] {
    _work_loop(_hashed,
               [this](const std::byte* data, std::size_t size) { _hash->update(data, size); });
  });
  try {
    _writer = start_thread([this] {
      _work_loop(_written, [this](const std::byte* data, std::size_t size) {
        if (_write)
          _write(data, size);
      });
    });
  } catch (...) {
    // No destructor runs for a constructor that throws: the hasher started
    // already must be ended here, or its thread would end the process.
    _abandon();
    throw;
  }
}

HashWriteQueue::~HashWriteQueue() {
  _abandon();
}

void HashWriteQueue::_abandon() {
  {
    std::lock_guard lock(_mutex);
    _abandoned = true;
  }
  _changed.notify_all();
  if (_hasher.joinable())
    _hasher.join();
  if (_writer.joinable())
    _writer.join();
}

void HashWriteQueue::_work_loop(std::uint64_t& done, const BlockSink& work) {
  for (;;) {
    std::uint64_t block;
    {
      std::unique_lock lock(_mutex);
      _changed.wait(lock, [&] { return _abandoned || done < _handed || _closing; });
      if (_abandoned || done == _handed)
        return;
      block = done;
    }
    // The block is neither refilled nor freed until both workers are done.
    try {
      work(_slot(block), _sizes[block % RING]);
    } catch (...) {
      _fail(std::current_exception());
      return;
    }
    {
      std::lock_guard lock(_mutex);
      ++done;
    }
    _changed.notify_all();
  }
}

void HashWriteQueue::_fail(std::exception_ptr failure) {
  {
    std::lock_guard lock(_mutex);
    if (!_failure)
      _failure = std::move(failure);
    _abandoned = true;
  }
  _changed.notify_all();
}

void HashWriteQueue::_hand_on() {
  {
    std::lock_guard lock(_mutex);
    _sizes[_handed % RING] = _filling;
    ++_handed;
  }
  _changed.notify_all();
  _filling = 0;
}

void HashWriteQueue::append(const char* data, std::size_t size) {
  while (size > 0) {
    if (_filling == 0) {
      // The next block is free once both workers are done with the one that
      // used its slot RING blocks ago.
      std::unique_lock lock(_mutex);
      _changed.wait(lock,
                    [this] { return _abandoned || _handed - std::min(_hashed, _written) < RING; });
      if (_failure)
        std::rethrow_exception(_failure);
    }
    const std::size_t take = std::min(size, BLOCK - _filling);
    std::memcpy(_slot(_handed) + _filling, data, take);
    _filling += take;
    data += take;
    size -= take;
    if (_filling == BLOCK)
      _hand_on();
  }
}

void HashWriteQueue::hand_on_partial() {
  {
    std::lock_guard lock(_mutex);
    if (_failure)
      std::rethrow_exception(_failure);
  }
  // The block being filled is free: append made sure before filling it.
  if (_filling > 0)
    _hand_on();
}

std::unique_ptr<Sha256> HashWriteQueue::finish() {
  if (_filling > 0)
    _hand_on();
  {
    std::lock_guard lock(_mutex);
    _closing = true;
  }
  _changed.notify_all();
  _hasher.join();
  _writer.join();
  if (_failure)
    std::rethrow_exception(_failure);
  return std::move(_hash);
}

void HashWriteQueue::write_out() noexcept {
  if (_filling > 0) {
    // The block being filled is free: append made sure before filling it.
    _hand_on();
  }
  {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _abandoned || _written == _handed; });
    _abandoned = true;
  }
  _changed.notify_all();
  if (_hasher.joinable())
    _hasher.join();
  if (_writer.joinable())
    _writer.join();
}

}  // namespace kestrum
