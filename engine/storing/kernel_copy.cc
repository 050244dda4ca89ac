/*
 * Copies between open descriptors, in the kernel where copy_file_range serves the pair and through
 * a user-space buffer otherwise. The copy loop asks a ChunkCopier for one chunk at a time, times
 * it and lets that time set the size of the next request. Both ways of copying move the
 * descriptors' own offsets, so each chunk begins where the last ended. The whole-file copy adds a
 * same-file check, the source's mode and times, and an optional flush.
 */
#include "engine/storing/kernel_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "archive/errors.h"
#include "archive/sha256.h"
#include "engine/basics/file_ops.h"

namespace kestrum {

namespace {

// Errors by which copy_file_range says it cannot serve this pair of files.
bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF ||
         err == ETXTBSY;
}

bool is_write_error(int err) {
  return err == ENOSPC || err == EFBIG || err == EDQUOT || err == EROFS;
}

}  // namespace

ChunkCopier::ChunkCopier(int in, std::string in_path, int out, std::string out_path,
                         const FileOps& ops)
    : _in(in), _in_path(std::move(in_path)), _out(out), _out_path(std::move(out_path)), _ops(ops) {
  // A larger read-ahead for sources not in the page cache; only a hint, so a
  // descriptor that cannot take it (a pipe) is copied all the same.
  ::posix_fadvise(_in, 0, 0, POSIX_FADV_SEQUENTIAL);
}

ChunkCopier::~ChunkCopier() = default;

std::size_t ChunkCopier::next(std::size_t max) {
  while (_in_kernel) {
    const ssize_t copied = _ops.copy_file_range(_in, _out, max);
    if (copied >= 0) {
      // Once bytes have moved, an error such as EINVAL is thrown as a real failure instead of
      // starting the fallback.
      _copied_any = _copied_any || copied > 0;
      return static_cast<std::size_t>(copied);
    }
    const int err = errno;
    if (err == EINTR)
      continue;
    // Unsupported pairs fail on the first call, before anything moved; the
    // offsets of both descriptors are then still where the copy began.
    if (!kernel_copy_unsupported(err) || _copied_any) {
      throw_system_error(err, is_write_error(err) ? _out_path : _in_path);
    }
    // The switch lasts for the life of the copier: later calls go directly to the buffer.
    _in_kernel = false;
  }
  return _through_buffer(max);
}

std::size_t ChunkCopier::_through_buffer(std::size_t max) {
  if (!_buffer)
    _buffer = std::make_unique_for_overwrite<std::byte[]>(IO_BLOCK);
  // At the end of the source this gives 0, which is also how the kernel path reports the end.
  const std::size_t got = read_some(_in, _buffer.get(), std::min(max, IO_BLOCK), _in_path, _ops);
  write_all(_out, _buffer.get(), got, _out_path, _ops);
  return got;
}

std::size_t next_copy_chunk(std::size_t chunk, std::chrono::nanoseconds took) {
  using namespace std::chrono_literals;
  // A chunk done in 100 ms is quadrupled, one that took 2 s is quartered, and one of 500 ms keeps
  // its size. Comparing with a quarter of the maximum first keeps the multiplication from passing
  // it.
  if (took < 250ms)
    chunk = chunk > MAX_COPY_CHUNK / 4 ? MAX_COPY_CHUNK : chunk * 4;
  else if (took > 1s)
    chunk /= 4;
  return std::clamp(chunk, MIN_COPY_CHUNK, MAX_COPY_CHUNK);
}

std::int64_t copy_to_end(int in, const std::string& in_path, int out, const std::string& out_path,
                         const CopyTick& tick, const FileOps& ops) {
  return copy_at_most(in, in_path, out, out_path, std::numeric_limits<std::int64_t>::max(), tick,
                      ops);
}

std::int64_t copy_at_most(int in, const std::string& in_path, int out, const std::string& out_path,
                          std::int64_t limit, const CopyTick& tick, const FileOps& ops) {
  ChunkCopier copier(in, in_path, out, out_path, ops);
  std::int64_t done = 0;
  std::size_t chunk = FIRST_COPY_CHUNK;
  while (done < limit) {
    const auto start = std::chrono::steady_clock::now();
    // The last request shrinks to what the limit leaves: with 10 bytes allowed and 8 done, at most
    // 2 are asked for.
    const std::size_t copied =
        copier.next(static_cast<std::size_t>(std::min<std::int64_t>(chunk, limit - done)));
    // The source ended before the limit; the caller learns this from a result smaller than
    // `limit`.
    if (copied == 0)
      return done;
    chunk = next_copy_chunk(chunk, std::chrono::steady_clock::now() - start);
    done += static_cast<std::int64_t>(copied);
    if (tick)
      tick(done);
  }
  return done;
}

void refuse_same_file(const struct stat& source, const std::string& from, const std::string& to) {
  const auto target = stat_if_exists(to);
  if (target && target->st_dev == source.st_dev && target->st_ino == source.st_ino)
    throw KestrumError("'" + from + "' and '" + to + "' are the same file");
}

std::int64_t copy_file_with_metadata(const std::string& from, const std::string& to, bool flush,
                                     const CopyTick& tick, const FileOps& ops) {
  UniqueFd in = open_for_reading(from, ops);
  const struct stat source = stat_open_file(in.get(), from);
  // This must come before the target is opened for writing, so that a refused copy leaves the file
  // alone.
  refuse_same_file(source, from, to);
  UniqueFd out = create_file(to, 0600, false, ops);
  const std::int64_t size = copy_to_end(in.get(), from, out.get(), to, tick, ops);
  // Set after the last write, since writing would change the modification time again; until then
  // the file keeps the 0600 it was created with.
  copy_mode_and_times(out.get(), source, to);
  if (flush)
    sync_file(out.get(), to, ops);
  return size;
}

}  // namespace kestrum
