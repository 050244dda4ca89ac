/*
 * Passes blocks from a producer thread to a single taker through a ring of buffers, without
 * copying them. _produce publishes a block by raising _filled; next lends it out in place and
 * gives it back only when called again, by raising _released. Both counters only grow, and their
 * remainder by RING picks the slot.
 */
#include "engine/drives/block_pipe.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <new>

#include "engine/basics/thread_start.h"

namespace kestrum {

std::size_t logical_sector_size(int fd) {
  int size = 0;
  // A larger sector is not reported, since the buffers are aligned to ALIGNMENT only.
  if (::ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0 ||
      static_cast<std::size_t>(size) > BlockPipe::ALIGNMENT)
    return 512;
  return static_cast<std::size_t>(size);
}

void BlockPipe::FreeAligned::operator()(std::byte* memory) const {
  std::free(memory);
}

BlockPipe::BlockPipe(std::size_t block, Fill fill)
    : _block(block),
      _fill(std::move(fill)),
      _buffers(static_cast<std::byte*>(std::aligned_alloc(ALIGNMENT, block * RING))) {
  if (!_buffers)
    throw std::bad_alloc();
  _producer = start_thread([this] { _produce(); });
}

BlockPipe::~BlockPipe() {
  {
    std::lock_guard lock(_mutex);
    _abandoned = true;
  }
  _changed.notify_all();
  _producer.join();
}

void BlockPipe::_produce() {
  try {
    for (;;) {
      std::uint64_t slot = 0;
      {
        std::unique_lock lock(_mutex);
        // The lent block still counts as unreleased. With _released at 4 and _filled at 7 the
        // producer waits, because slot 7 % 3 = 1 holds block 4; the next release frees it.
        _changed.wait(lock, [this] { return _abandoned || _filled - _released < RING; });
        if (_abandoned)
          return;
        slot = _filled % RING;
      }
      // The slot is the producer's alone until _filled passes it.
      const std::size_t size = _fill(_buffers.get() + slot * _block, _block);
      {
        std::lock_guard lock(_mutex);
        _sizes[slot] = size;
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

BlockPipe::Block BlockPipe::next() {
  std::unique_lock lock(_mutex);
  if (_taking) {
    ++_released;
    _taking = false;
    _changed.notify_all();
  }
  _changed.wait(lock, [this] { return _failure || _filled > _released || _ended; });
  // Tested before _failure, so blocks completed ahead of a failure still reach the taker.
  if (_filled > _released) {
    _taking = true;
    const std::size_t slot = _released % RING;
    return Block{_buffers.get() + slot * _block, _sizes[slot]};
  }
  if (_failure)
    std::rethrow_exception(_failure);
  return Block{_buffers.get(), 0};
}

}  // namespace kestrum
