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

// Reads a stream once, on a thread of its own, and hands every block to each
// of several takers, each from a small ring of buffers of its own aligned for
// O_DIRECT: one slow taker holds back the reading only while its own ring is
// full, and a taker that leaves is no longer waited for. Memory stays
// bounded whatever the length. Each taker takes on a thread of its own.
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

  // The next block for `taker`, valid until its next call or leave().
  // Rethrows the reading's failure. The taker's thread only.
  Block next(std::size_t taker);

  // `taker` takes no more blocks; the reading no longer waits for it. Any
  // number of times, from the taker's thread.
  void leave(std::size_t taker);

  static constexpr std::size_t ALIGNMENT = 4096;

 private:
  // Two buffers a taker: one being written while the next is filled.
  static constexpr std::size_t RING = 2;

  struct FreeAligned {
    void operator()(std::byte* memory) const;
  };
  using Buffer = std::unique_ptr<std::byte, FreeAligned>;
  static Buffer aligned(std::size_t size);

  struct Taker {
    Buffer buffers;
    std::size_t sizes[RING] = {};
    std::uint64_t filled = 0;    // blocks handed to it
    std::uint64_t released = 0;  // blocks it is done with
    bool taking = false;         // it holds block `released`
    bool left = false;
  };

  void _read();

  const std::size_t _block;
  const Fill _fill;
  Buffer _staging;  // what the reading fills before it is handed on
  std::vector<Taker> _takers;

  std::mutex _mutex;
  std::condition_variable _changed;
  bool _ended = false;  // the last block has been handed on
  bool _abandoned = false;
  std::exception_ptr _failure;
  std::thread _reader;
};

}  // namespace kestrum
