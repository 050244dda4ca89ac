#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/basics/file_ops.h"

namespace kestrum {

// Copies a file onto another chunk by chunk, from the input's offset to the
// output's offset, inside the kernel (copy_file_range) where the two file
// systems allow it and through a bounded buffer where they do not. Write
// failures name `out_path`, read failures `in_path`. The kernel copy goes
// through `ops`, which must outlive the copier. One thread at a time.
class ChunkCopier {
 public:
  ChunkCopier(int in, std::string in_path, int out, std::string out_path, const FileOps& ops);
  ~ChunkCopier();

  // Copies up to `max` bytes and returns how many; 0 only at the input's end.
  std::size_t next(std::size_t max);

 private:
  std::size_t _through_buffer(std::size_t max);

  const int _in;
  const std::string _in_path;
  const int _out;
  const std::string _out_path;
  const FileOps& _ops;
  bool _in_kernel = true;
  bool _copied_any = false;
  std::unique_ptr<std::byte[]> _buffer;
};

// Bounds of the bytes asked for per kernel copy call. Fewer, larger calls
// were measured faster (ext4, a 4.3 GB file in page cache: 1.1 s in 2 GiB
// calls, 2.6 s in 8 MiB calls, medians of five runs taken in turns), but
// progress moves only between calls. The upper bound is the most one call
// copies on Linux.
inline constexpr std::size_t MIN_COPY_CHUNK = 8 * 1048576;
inline constexpr std::size_t MAX_COPY_CHUNK = 2147479552;
// The size a copy starts with.
inline constexpr std::size_t FIRST_COPY_CHUNK = 64 * 1048576;

// The bytes to ask for in the next call, after one that asked for `chunk`
// and took `took`: four times as many after a call under a quarter second,
// a quarter as many after one over a second, always within the bounds above.
// So a fast copy soon makes few calls, and a slow one still reports progress
// about every second. Any thread.
std::size_t next_copy_chunk(std::size_t chunk, std::chrono::nanoseconds took);

// Called after every chunk copied with the bytes copied so far.
using CopyTick = std::function<void(std::int64_t done)>;

// Appends everything from `in`'s offset to its end onto `out` at its offset
// and returns the bytes copied (see ChunkCopier, which gets `ops`). Any
// thread.
std::int64_t copy_to_end(int in, const std::string& in_path, int out, const std::string& out_path,
                         const CopyTick& tick, const FileOps& ops);

// As copy_to_end, but stops after `limit` bytes: returns fewer only when the
// input ended first. Any thread.
std::int64_t copy_at_most(int in, const std::string& in_path, int out, const std::string& out_path,
                          std::int64_t limit, const CopyTick& tick, const FileOps& ops);

// Throws "'{from}' and '{to}' are the same file" when `to` exists and is the
// file `from`, whose stat is `source`: copying a file onto itself would
// truncate it. Any thread.
void refuse_same_file(const struct stat& source, const std::string& from, const std::string& to);

// Copies the file `from` to `to` (replacing a file there) with its permission
// bits and times and returns its size; with `flush`, `to` is on the disk when
// this returns. Fails with "'{from}' and '{to}' are the same file" before
// writing anything when both name one file. Every call goes through `ops`.
std::int64_t copy_file_with_metadata(const std::string& from, const std::string& to, bool flush,
                                     const CopyTick& tick, const FileOps& ops);

}  // namespace kestrum
