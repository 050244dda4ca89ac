#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/sha256.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/progress.h"

namespace kestrum {

// Receives each block read, on the reading thread, in order.
using BlockSink = std::function<void(const std::byte* data, std::size_t size)>;

// Reads files front to back on the calling thread and computes the SHA-256 of
// everything read on a second thread, so that reading (and whatever the sink
// does with the bytes, such as writing them out) overlaps with hashing. The
// blocks pass through a small ring of IO_BLOCK buffers: memory stays bounded
// whatever the file size. One instance hashes one stream, which may span
// several files (pump them in order). Used by one thread at a time.
class HashStream {
 public:
  // Blocks in flight, to absorb the stalls of either thread. Measured copying
  // 4 GB with hashing: 16 was about 8% faster than 8; 24 and more were slower
  // again, the blocks no longer staying in the caches between the threads.
  static constexpr std::size_t RING = 16;

  // Reports `phase` progress of `total` bytes after every block when
  // `progress` is set. The ring holds `blocks` blocks (2 .. RING).
  HashStream(Phase phase, std::int64_t total, ProgressFn progress, std::size_t blocks = RING);
  // Stops the hashing thread without waiting for blocks not yet hashed.
  ~HashStream();
  HashStream(const HashStream&) = delete;
  HashStream& operator=(const HashStream&) = delete;

  // Reads `fd` (named `path` in messages) through `ops` from its offset to
  // its end; every block goes to `sink` (when set) and to the hash.
  void pump(int fd, const std::string& path, const BlockSink& sink, const FileOps& ops);

  // Waits until every block is hashed; returns the byte count and digest.
  // Call once, after the last pump.
  FileDigest finish();

 private:
  void _hash_loop();
  std::byte* _acquire();
  void _submit(std::size_t size);

  const Phase _phase;
  const std::int64_t _total;
  const ProgressFn _progress;
  std::int64_t _done = 0;

  const std::size_t _blocks;
  std::unique_ptr<std::byte[]> _buffers;
  std::size_t _sizes[RING] = {};
  Sha256 _sha;

  std::mutex _mutex;
  std::condition_variable _changed;
  std::uint64_t _submitted = 0;  // blocks handed to the hasher
  std::uint64_t _hashed = 0;     // blocks the hasher has finished
  bool _closing = false;         // no more blocks will come: drain and stop
  bool _abandoned = false;       // stop at once
  std::exception_ptr _failure;
  std::thread _hasher;
};

// What the rings of the streams of one operation that hashes several items at
// once (one stream per worker) hold together: enough that each stream keeps
// its disk busy, and a whole operation stays small on a machine of many
// cores.
inline constexpr std::size_t STREAMS_BUDGET = 32 * IO_BLOCK;

// The blocks of each of `streams` HashStreams running at once: an equal share
// of STREAMS_BUDGET, at least 2 (one read while the other is hashed) and at
// most HashStream::RING. Any thread.
std::size_t blocks_per_stream(unsigned streams);

}  // namespace kestrum
