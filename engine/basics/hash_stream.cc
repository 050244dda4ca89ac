/*
 * Runs a ring of buffers between the calling thread, which reads, and a hashing thread. Two
 * counters that only grow, _submitted and _hashed, drive it: a block's slot is its number modulo
 * _blocks, and their difference is the number of slots in use. The counters and stop flags change
 * under _mutex, and _changed wakes the other side.
 */
#include "engine/basics/hash_stream.h"

#include <fcntl.h>

#include <algorithm>

#include "engine/basics/file_ops.h"
#include "engine/basics/thread_start.h"

namespace kestrum {

// The budget is 32 blocks: 1 stream is capped at 16, 4 streams get 8 each, and 20 streams get 2
// each, together more than the budget.
std::size_t blocks_per_stream(unsigned streams) {
  return std::clamp<std::size_t>(STREAMS_BUDGET / IO_BLOCK / std::max(streams, 1u), 2,
                                 HashStream::RING);
}

HashStream::HashStream(Phase phase, std::int64_t total, ProgressFn progress, std::size_t blocks)
    : _phase(phase),
      _total(total),
      _progress(std::move(progress)),
      _blocks(std::clamp<std::size_t>(blocks, 2, RING)),
      _buffers(std::make_unique_for_overwrite<std::byte[]>(_blocks * IO_BLOCK)) {
  // Started last, when the members the loop uses are initialized.
  _hasher = start_thread([this] { _hash_loop(); });
}

HashStream::~HashStream() {
  if (_hasher.joinable()) {
    {
      std::lock_guard lock(_mutex);
      _abandoned = true;
    }
    _changed.notify_all();
    _hasher.join();
  }
}

void HashStream::_hash_loop() {
  for (;;) {
    std::uint64_t block;
    {
      std::unique_lock lock(_mutex);
      _changed.wait(lock, [this] { return _abandoned || _hashed < _submitted || _closing; });
      // _closing alone does not stop the loop while blocks are pending; it returns once _hashed
      // has caught up.
      if (_abandoned || _hashed == _submitted)
        return;
      block = _hashed;
    }
    const std::size_t slot = block % _blocks;
    try {
      // Hashed without the lock so that reading can go on; the slot is not reused until _hashed
      // moves past it.
      _sha.update(_buffers.get() + slot * IO_BLOCK, _sizes[slot]);
    } catch (...) {
      std::lock_guard lock(_mutex);
      _failure = std::current_exception();
      _abandoned = true;
      _changed.notify_all();
      return;
    }
    {
      std::lock_guard lock(_mutex);
      ++_hashed;
    }
    _changed.notify_all();
  }
}

std::byte* HashStream::_acquire() {
  std::unique_lock lock(_mutex);
  // With 2 blocks, 5 submitted and 3 hashed, the ring is full; once block 3 is hashed, its slot 1
  // takes block 5.
  _changed.wait(lock, [this] { return _abandoned || _submitted - _hashed < _blocks; });
  if (_failure)
    std::rethrow_exception(_failure);
  return _buffers.get() + (_submitted % _blocks) * IO_BLOCK;
}

void HashStream::_submit(std::size_t size) {
  {
    std::lock_guard lock(_mutex);
    _sizes[_submitted % _blocks] = size;
    ++_submitted;
  }
  _changed.notify_all();
}

void HashStream::pump(int fd, const std::string& path, const BlockSink& sink, const FileOps& ops) {
  // A larger read-ahead for files not in the page cache; only a hint, so a
  // descriptor that cannot take it (a pipe) is read all the same.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    std::byte* buffer = _acquire();
    const std::size_t got = read_some(fd, buffer, IO_BLOCK, path, ops);
    if (got == 0)
      return;
    // Submitted before the sink runs, so that hashing overlaps with it.
    _submit(got);
    // The hasher reads this buffer while the sink does; neither changes it,
    // and _acquire hands it out again only once it is hashed.
    if (sink)
      sink(buffer, got);
    _done += static_cast<std::int64_t>(got);
    if (_progress)
      _progress(Progress{_phase, _done, _total});
  }
}

FileDigest HashStream::finish() {
  {
    std::lock_guard lock(_mutex);
    _closing = true;
  }
  _changed.notify_all();
  // After the join no other thread touches _failure or _sha, so both are read without the lock.
  _hasher.join();
  if (_failure)
    std::rethrow_exception(_failure);
  return FileDigest{_done, _sha.hex_digest()};
}

}  // namespace kestrum
