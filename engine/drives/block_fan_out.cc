/*
 * Runs one reader thread that fills a shared ring while several takers copy the blocks out at
 * their own pace. _filled counts blocks published and a taker's taken counts blocks it has copied:
 * the reader waits for the slowest taker that has not left, and next waits for the reader. One
 * mutex guards the counters and flags, while block data moves outside it.
 */
#include "engine/drives/block_fan_out.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/basics/thread_start.h"

namespace kestrum {

void BlockFanOut::FreeAligned::operator()(std::byte* memory) const {
  std::free(memory);
}

BlockFanOut::Buffer BlockFanOut::aligned(std::size_t size) {
  Buffer buffer(static_cast<std::byte*>(std::aligned_alloc(ALIGNMENT, size)));
  if (!buffer)
    throw std::bad_alloc();
  return buffer;
}

BlockFanOut::BlockFanOut(std::size_t block, std::size_t takers, Fill fill)
    : _block(block), _fill(std::move(fill)), _ring(aligned(block * RING)), _takers(takers) {
  for (Taker& taker : _takers)
    taker.buffer = aligned(block);
  // Started last, because _read uses the ring and the takers as soon as it runs.
  _reader = start_thread([this] { _read(); });
}

BlockFanOut::~BlockFanOut() {
  {
    std::lock_guard lock(_mutex);
    _abandoned = true;
  }
  _changed.notify_all();
  _reader.join();
}

bool BlockFanOut::_slot_free() const {
  // With _filled at 5, a taker at 2 gives 3 and holds the reader back, since slot 5 % 3 = 2 still
  // has its block 2.
  return std::all_of(_takers.begin(), _takers.end(),
                     [this](const Taker& t) { return t.left || _filled - t.taken < RING; });
}

void BlockFanOut::_read() {
  try {
    for (;;) {
      std::byte* slot = nullptr;
      {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _abandoned || _slot_free(); });
        // _slot_free is also true when every taker has left, so without this test the reader would
        // run on unpaced to the stream's end.
        if (_abandoned ||
            std::all_of(_takers.begin(), _takers.end(), [](const Taker& t) { return t.left; }))
          return;
        slot = _ring.get() + (_filled % RING) * _block;
      }
      // The slot is the reader's alone until _filled passes it.
      const std::size_t size = _fill(slot, _block);
      {
        std::lock_guard lock(_mutex);
        _sizes[_filled % RING] = size;
        ++_filled;
        if (size < _block)
          _ended = true;
      }
      _changed.notify_all();
      if (size < _block)
        return;
    }
  } catch (...) {
    {
      std::lock_guard lock(_mutex);
      _failure = std::current_exception();
    }
    _changed.notify_all();
  }
}

BlockFanOut::Block BlockFanOut::next(std::size_t index) {
  std::unique_lock lock(_mutex);
  Taker& taker = _takers.at(index);
  _changed.wait(lock, [&] { return _failure || _filled > taker.taken || _ended; });
  // Blocks already published are handed out before a failure is rethrown or the end is reported.
  if (_filled <= taker.taken) {
    if (_failure)
      std::rethrow_exception(_failure);
    return Block{taker.buffer.get(), 0};
  }
  const std::size_t slot = taker.taken % RING;
  const std::size_t size = _sizes[slot];
  lock.unlock();
  // The reader leaves the slot alone until this taker's `taken` passes it.
  std::memcpy(taker.buffer.get(), _ring.get() + slot * _block, size);
  lock.lock();
  ++taker.taken;
  lock.unlock();
  _changed.notify_all();
  return Block{taker.buffer.get(), size};
}

void BlockFanOut::leave(std::size_t index) {
  {
    std::lock_guard lock(_mutex);
    _takers.at(index).left = true;
  }
  _changed.notify_all();
}

}  // namespace kestrum
