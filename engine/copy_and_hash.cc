/*
 * Copies a file while a second thread hashes the same source, each waiting whenever it gets a full
 * window ahead of the other. Both publish their positions in Race under its mutex and wake each
 * other after every step. Each side also marks its end, even after a failure, so that the other
 * never waits for a reader that is gone.
 */
#include "engine/copy_and_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "archive/errors.h"
#include "engine/kernel_copy.h"

namespace kestrum {

namespace {

// How far the copy and the hash may drift apart. Within this window the
// second reader finds the pages the first one brought in.
constexpr std::int64_t WINDOW = 4 * static_cast<std::int64_t>(COPY_CHUNK);

// Positions of the two readers, shared under one lock.
struct Race {
  std::mutex mutex;
  std::condition_variable moved;
  std::int64_t copied = 0;
  std::int64_t hashed = 0;
  bool copy_over = false;  // finished or failed
  bool hash_over = false;  // finished or failed
};

void hash_file(int fd, const std::string& path, Race& race, Sha256& sha) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(IO_BLOCK);
  std::int64_t offset = 0;
  for (;;) {
    {
      std::unique_lock lock(race.mutex);
      race.moved.wait(lock, [&] { return race.copy_over || offset < race.copied + WINDOW; });
    }
    ssize_t got;
    do {
      // pread takes its own offset and leaves the descriptor's position alone, so hashing does not
      // move it under the copy.
      got = ::pread(fd, buffer.get(), IO_BLOCK, offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
      throw_system_error(errno, path);
    if (got == 0)
      return;
    sha.update(buffer.get(), static_cast<std::size_t>(got));
    offset += got;
    {
      std::lock_guard lock(race.mutex);
      race.hashed = offset;
    }
    race.moved.notify_all();
  }
}

}  // namespace

FileDigest copy_and_hash(int in, const std::string& in_path, int out, const std::string& out_path,
                         std::int64_t total, const ProgressFn& progress) {
  Race race;
  Sha256 sha;
  std::exception_ptr hash_failure;
  std::thread hasher([&] {
    try {
      hash_file(in, in_path, race, sha);
    } catch (...) {
      // An exception leaving the thread's function would end the process, so it is kept here until
      // after the join.
      hash_failure = std::current_exception();
    }
    {
      std::lock_guard lock(race.mutex);
      race.hash_over = true;
    }
    race.moved.notify_all();
  });

  // The copy runs here; whatever happens, the hasher is released and joined.
  std::exception_ptr copy_failure;
  try {
    ChunkCopier copier(in, in_path, out, out_path);
    std::int64_t done = 0;
    while (const std::size_t copied = copier.next(COPY_CHUNK)) {
      done += static_cast<std::int64_t>(copied);
      {
        std::unique_lock lock(race.mutex);
        race.copied = done;
        race.moved.notify_all();
        // This wait and the hasher's cannot both block: one needs the copy a window ahead, the
        // other the hash.
        race.moved.wait(lock, [&] { return race.hash_over || race.hashed + WINDOW > done; });
      }
      // Called without the lock, so a slow callback does not hold up the hasher. A throw from it,
      // such as a stop, counts as a copy failure.
      if (progress)
        progress(Progress{Phase::copying, done, total});
    }
  } catch (...) {
    copy_failure = std::current_exception();
  }
  {
    std::lock_guard lock(race.mutex);
    race.copy_over = true;
  }
  race.moved.notify_all();
  hasher.join();

  if (copy_failure)
    std::rethrow_exception(copy_failure);
  if (hash_failure)
    std::rethrow_exception(hash_failure);
  // No lock is needed after the join. A file that grew after the copy reached its end can show up
  // here as a longer hashed length.
  if (race.copied != race.hashed) {
    throw KestrumError("File changed while it was being ingested: " + in_path);
  }
  return FileDigest{race.copied, sha.hex_digest()};
}

}  // namespace kestrum
