#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrum {

// The logical sector size of the block device open at `fd`, to which direct
// I/O aligns; 512 when it cannot be asked or exceeds BlockPipe::ALIGNMENT.
std::size_t logical_sector_size(int fd);

// Moves blocks from a producer running on a thread of its own to the thread
// that takes them, so that reading one side overlaps with writing or hashing
// on the other. The blocks live in a small ring of buffers aligned for
// O_DIRECT, so memory stays bounded whatever the length. Taken by one thread.
class BlockPipe {
 public:
  // Fills a buffer of `size` bytes and returns how many it holds; fewer only
  // at the end, 0 once there is nothing more. Runs on the pipe's thread; may
  // throw, and the taker gets the failure.
  using Fill = std::function<std::size_t(std::byte* buffer, std::size_t size)>;

  // Buffers of `block` bytes each (a multiple of ALIGNMENT); starts `fill`.
  BlockPipe(std::size_t block, Fill fill);
  // Stops the producer after its current block and waits for it.
  ~BlockPipe();
  BlockPipe(const BlockPipe&) = delete;
  BlockPipe& operator=(const BlockPipe&) = delete;

  struct Block {
    std::byte* data;   // aligned to ALIGNMENT; room for the pipe's block size
    std::size_t size;  // 0 at the end
  };

  // The next block, valid until the next call. Rethrows the producer's failure.
  Block next();

  static constexpr std::size_t ALIGNMENT = 4096;

 private:
  static constexpr std::size_t RING = 3;

  void _produce();

  const std::size_t _block;
  const Fill _fill;
  struct FreeAligned {
    void operator()(std::byte* memory) const;
  };
  std::unique_ptr<std::byte, FreeAligned> _buffers;
  std::size_t _sizes[RING] = {};

  std::mutex _mutex;
  std::condition_variable _changed;
  std::uint64_t _filled = 0;    // blocks the producer has completed
  std::uint64_t _released = 0;  // blocks the taker is done with
  bool _taking = false;         // the taker holds block _released
  bool _ended = false;          // the producer has filled its last block
  bool _abandoned = false;
  std::exception_ptr _failure;
  std::thread _producer;
};

}  // namespace kestrum
