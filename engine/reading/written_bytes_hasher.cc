/*
 * Runs a thread that follows a writer through a file and hashes the bytes reported as written. The
 * writer raises _written under the mutex and signals; the loop takes that offset, then reads and
 * hashes without the lock, so the writer is not held up. finish() lets the loop drain what is
 * left, while the destructor makes it give up.
 */
#include "engine/reading/written_bytes_hasher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <utility>

#include "archive/errors.h"
#include "engine/basics/thread_start.h"

namespace kestrum {

namespace {

// Bytes read back per call: large enough that the calls cost nothing beside
// the hashing, small enough to stay in the caches.
constexpr std::size_t READ_BACK_BLOCK = 2 * 1048576;

}  // namespace

WrittenBytesHasher::WrittenBytesHasher(int fd, std::string path, const FileOps& ops)
    : _fd(fd), _path(std::move(path)), _ops(ops), _thread(start_thread([this] { _loop(); })) {}

WrittenBytesHasher::~WrittenBytesHasher() {
  {
    std::lock_guard lock(_mutex);
    _abandoned = true;
  }
  _changed.notify_all();
  if (_thread.joinable())
    _thread.join();
}

void WrittenBytesHasher::written_up_to(std::int64_t end) {
  {
    std::lock_guard lock(_mutex);
    _written = std::max(_written, end);
  }
  _changed.notify_all();
}

FileDigest WrittenBytesHasher::finish() {
  {
    std::lock_guard lock(_mutex);
    _closing = true;
  }
  _changed.notify_all();
  _thread.join();
  // The join orders the thread's writes before these reads, so _failure, _hashed and _sha need no
  // lock here.
  if (_failure)
    std::rethrow_exception(_failure);
  return FileDigest{_hashed, _sha.hex_digest()};
}

void WrittenBytesHasher::_loop() {
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(READ_BACK_BLOCK);
  for (;;) {
    std::int64_t end = 0;
    {
      std::unique_lock lock(_mutex);
      _changed.wait(lock, [this] { return _abandoned || _written > _hashed || _closing; });
      // Closing alone does not end the loop: with 5 bytes written and 3 hashed it still does the
      // last 2, and returns on the next pass.
      if (_abandoned || _written == _hashed)
        return;
      end = _written;
    }
    while (_hashed < end && !_abandoned) {
      const auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(READ_BACK_BLOCK, end - _hashed));
      const ssize_t got = _ops.pread(_fd, buffer.get(), want, _hashed);
      if (got < 0 && errno == EINTR)
        continue;
      // A read of 0 means the file ends before the reported offset; it is turned into EIO, since
      // retrying would loop without progress.
      if (got <= 0) {
        std::lock_guard lock(_mutex);
        try {
          throw_system_error(got < 0 ? errno : EIO, _path);
        } catch (...) {
          _failure = std::current_exception();
        }
        return;
      }
      _sha.update(buffer.get(), static_cast<std::size_t>(got));
      _hashed += got;
    }
  }
}

}  // namespace kestrum
