#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrum {

// Reads a stream once, on a thread of its own, into a small ring of blocks,
// and hands every block to each of several takers in a buffer of the
// taker's own aligned for O_DIRECT, copied there on the taker's thread (so
// the copies run side by side). The reading runs ahead of the slowest
// taker by the ring's length at most; a taker that leaves is no longer
// waited for. Memory stays bounded whatever the length. Each taker takes on
// a thread of its own.
class BlockFanOut {
 public:
  // Fills a buffer of `size` bytes and returns how many it holds; fewer only
  // at the end, 0 once there is nothing more. Runs on the reading thread; may
  // throw, and every taker still taking gets the failure.
  using Fill = std::function<std::size_t(std::byte* buffer, std::size_t size)>;

  // `takers` takers of blocks of `block` bytes (a multiple of ALIGNMENT);
  // starts reading with `fill`. Throws std::bad_alloc.
  BlockFanOut(std::size_t block, std::size_t takers, Fill fill);
  // Stops the reading after its current block and waits for it.
  ~BlockFanOut();
  BlockFanOut(const BlockFanOut&) = delete;
  BlockFanOut& operator=(const BlockFanOut&) = delete;

  struct Block {
    std::byte* data;   // aligned to ALIGNMENT; room for the block size
    std::size_t size;  // 0 at the end
  };

  // The next block for `taker`, in its own buffer, valid until its next call.
  // Rethrows the reading's failure. The taker's thread only.
  Block next(std::size_t taker);

  // `taker` takes no more blocks; the reading no longer waits for it. Any
  // number of times, from the taker's thread.
  void leave(std::size_t taker);

  static constexpr std::size_t ALIGNMENT = 4096;

 private:
  // Blocks read ahead of the slowest taker.
  static constexpr std::size_t RING = 3;

  struct FreeAligned {
    void operator()(std::byte* memory) const;
  };
  using Buffer = std::unique_ptr<std::byte, FreeAligned>;
  static Buffer aligned(std::size_t size);

  struct Taker {
    Buffer buffer;
    std::uint64_t taken = 0;  // blocks it has copied out of the ring
    bool left = false;
  };

  void _read();
  // Whether the ring's next slot is free: every taker still taking has
  // copied the block it held. Under the mutex.
  bool _slot_free() const;

  const std::size_t _block;
  const Fill _fill;
  Buffer _ring;  // RING blocks
  std::size_t _sizes[RING] = {};
  std::vector<Taker> _takers;

  std::mutex _mutex;
  std::condition_variable _changed;
  std::uint64_t _filled = 0;  // blocks read into the ring
  bool _ended = false;        // the last block has been read
  bool _abandoned = false;
  std::exception_ptr _failure;
  std::thread _reader;
};

}  // namespace kestrum
