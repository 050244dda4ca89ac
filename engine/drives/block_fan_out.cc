#include "engine/drives/block_fan_out.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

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
    : _block(block), _fill(std::move(fill)), _staging(aligned(block)), _takers(takers) {
  for (Taker& taker : _takers)
    taker.buffers = aligned(block * RING);
  _reader = std::thread([this] { _read(); });
}

BlockFanOut::~BlockFanOut() {
  {
    std::lock_guard lock(_mutex);
    _abandoned = true;
  }
  _changed.notify_all();
  _reader.join();
}

void BlockFanOut::_read() {
  try {
    for (;;) {
      const std::size_t size = _fill(_staging.get(), _block);
      std::vector<std::byte*> slots;
      {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] {
          return _abandoned || std::all_of(_takers.begin(), _takers.end(), [](const Taker& t) {
                   return t.left || t.filled - t.released < RING;
                 });
        });
        if (_abandoned)
          return;
        for (Taker& taker : _takers)
          slots.push_back(taker.left ? nullptr
                                     : taker.buffers.get() + (taker.filled % RING) * _block);
      }
      if (std::all_of(slots.begin(), slots.end(), [](std::byte* slot) { return !slot; }))
        return;  // nobody takes any more
      // A slot is the reader's alone until its taker's `filled` passes it;
      // a taker that leaves meanwhile never reads it.
      for (std::byte* slot : slots) {
        if (slot)
          std::memcpy(slot, _staging.get(), size);
      }
      {
        std::lock_guard lock(_mutex);
        for (std::size_t i = 0; i < _takers.size(); ++i) {
          if (!slots[i])
            continue;
          _takers[i].sizes[_takers[i].filled % RING] = size;
          ++_takers[i].filled;
        }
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
  if (taker.taking) {
    ++taker.released;
    taker.taking = false;
    _changed.notify_all();
  }
  _changed.wait(lock, [&] { return _failure || taker.filled > taker.released || _ended; });
  if (taker.filled > taker.released) {
    taker.taking = true;
    const std::size_t slot = taker.released % RING;
    return Block{taker.buffers.get() + slot * _block, taker.sizes[slot]};
  }
  if (_failure)
    std::rethrow_exception(_failure);
  return Block{taker.buffers.get(), 0};
}

void BlockFanOut::leave(std::size_t index) {
  {
    std::lock_guard lock(_mutex);
    _takers.at(index).left = true;
  }
  _changed.notify_all();
}

}  // namespace kestrum
