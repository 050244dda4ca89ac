#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "archive/sha256.h"
#include "engine/basics/hash_stream.h"

namespace kestrum {

// Takes a stream of bytes that arrives in pieces of any size (a download's
// body) and hashes and writes it on two threads of its own, so that receiving,
// hashing and writing run at the same time. The pieces are copied into a few
// large blocks: memory stays bounded (RING * BLOCK) whatever the length, and
// the receiver waits when both workers lag behind. Every byte reaches the hash
// and `write` once, in order. Fed by one thread at a time.
class HashWriteQueue {
 public:
  static constexpr std::size_t BLOCK = 2 * 1048576;
  static constexpr std::size_t RING = 6;

  // Continues `hash` (which may have seen earlier bytes) and hands every
  // block to `write`, which runs on the writing thread and may throw.
  // Throws KestrumError("Cannot start a thread: {reason}") when the system
  // gives either worker no thread, leaving none running.
  HashWriteQueue(std::unique_ptr<Sha256> hash, BlockSink write);
  // Stops both workers after their current block, without waiting for the
  // blocks not yet taken.
  ~HashWriteQueue();
  HashWriteQueue(const HashWriteQueue&) = delete;
  HashWriteQueue& operator=(const HashWriteQueue&) = delete;

  // Copies `size` bytes in, handing each block on as it fills; waits while
  // every block is in use. Rethrows the first failure of either worker.
  void append(const char* data, std::size_t size);

  // Hands on the block being filled, short as it is, so that the bytes so far
  // are written while no more arrive (a stalled sender). Rethrows the first
  // failure of either worker.
  void hand_on_partial();

  // Hands on the last block, waits until every byte is hashed and written,
  // and returns the hash, which may go on with later bytes. Rethrows the
  // first failure of either worker. Call once; nothing may be appended
  // afterwards.
  std::unique_ptr<Sha256> finish();

  // Writes out every byte appended so far (unless the writer failed), then
  // stops both workers without finishing the hash: what was written is a
  // prefix of the stream. For a stream that stops early but keeps what it
  // got. Call at most once, instead of finish(). Never throws.
  void write_out() noexcept;

 private:
  // A worker's loop: does `work` on each block handed on, in order, counting
  // them in `done` (under the mutex), until the queue closes or is abandoned;
  // a failure of `work` abandons it.
  void _work_loop(std::uint64_t& done, const BlockSink& work);
  // Stops both workers, whatever they hold, and joins those that run.
  void _abandon();
  void _hand_on();
  // Keeps the first failure and stops both workers.
  void _fail(std::exception_ptr failure);
  std::byte* _slot(std::uint64_t block) const { return _buffers.get() + (block % RING) * BLOCK; }

  std::unique_ptr<Sha256> _hash;
  const BlockSink _write;
  std::unique_ptr<std::byte[]> _buffers;
  std::size_t _sizes[RING] = {};
  std::size_t _filling = 0;  // bytes in the block being filled

  std::mutex _mutex;
  std::condition_variable _changed;
  std::uint64_t _handed = 0;   // blocks complete and handed to the workers
  std::uint64_t _hashed = 0;   // blocks the hasher is done with
  std::uint64_t _written = 0;  // blocks the writer is done with
  bool _closing = false;       // no more blocks will come: drain and stop
  bool _abandoned = false;     // stop at once
  std::exception_ptr _failure;
  std::thread _hasher;
  std::thread _writer;
};

}  // namespace kestrum
