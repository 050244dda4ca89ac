#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrum {

// Keeps the disk busy while a file is being written front to back, so that
// the fsync at the end waits only for the last stretch instead of the whole
// file. Every STEP bytes it starts the write-back of the stretch just written
// (sync_file_range); once more than LAG bytes are in flight it waits for the
// oldest ones, which bounds the unwritten data this file holds in memory.
// Nothing here replaces the final fsync: sync_file_range writes no metadata.
// One thread at a time.
class WriteBehind {
 public:
  // Bytes between two write-back requests.
  static constexpr std::int64_t STEP = 32 * 1048576;
  // Bytes that may be under write-back before the writer waits.
  static constexpr std::int64_t LAG = 256 * 1048576;

  // `fd` is written from offset 0 on; `path` names it in messages. `step`
  // and `lag` replace STEP and LAG (tests use small ones).
  WriteBehind(int fd, std::string path, std::int64_t step = STEP, std::int64_t lag = LAG);

  // Tells that the file now holds data up to offset `end`. Throws
  // KestrumError("{strerror}: {path}") when the write-back reports an error,
  // so that it is not lost: a later fsync of this descriptor would not
  // report it again. Descriptors that take no such hint (pipes) are left
  // alone.
  void advance(std::int64_t end);

  // Starts the write-back of everything up to `end` that advance() has not
  // yet requested: for the end of the file. Throws as advance() does.
  void start_rest(std::int64_t end);

 private:
  void _request(std::int64_t from, std::int64_t to, unsigned int flags);

  const int _fd;
  const std::string _path;
  const std::int64_t _step;
  const std::int64_t _lag;
  std::int64_t _started = 0;  // write-back requested up to here
  std::int64_t _waited = 0;   // write-back waited for up to here
  bool _supported = true;
};

}  // namespace kestrum
