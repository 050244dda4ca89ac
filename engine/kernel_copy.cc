/*
 * Copies file contents between descriptors, and whole files with their mode and times.
 * copy_to_end() loops over copy_file_range and changes to copy_through_buffer() when the first
 * call shows that the kernel cannot serve this pair. copy_file_with_metadata() opens both files,
 * runs that loop and then sets the metadata.
 */
#include "engine/kernel_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "archive/errors.h"
#include "archive/sha256.h"
#include "engine/file_ops.h"

namespace kestrum {

namespace {

// Bytes per copy_file_range call: large enough that the calls cost nothing,
// small enough that progress moves.
constexpr std::size_t KERNEL_CHUNK = 8 * IO_BLOCK;

// EBADF is here because copy_file_range also gives it for an output opened with O_APPEND, which a
// plain write accepts.
bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF ||
         err == ETXTBSY;
}

bool is_write_error(int err) {
  return err == ENOSPC || err == EFBIG || err == EDQUOT || err == EROFS;
}

// `done` is carried in and returned as the running total, so ticks continue the caller's count.
std::int64_t copy_through_buffer(int in, const std::string& in_path, int out,
                                 const std::string& out_path, std::int64_t done,
                                 const CopyTick& tick) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(IO_BLOCK);
  for (;;) {
    const std::size_t got = read_some(in, buffer.get(), IO_BLOCK, in_path);
    if (got == 0)
      return done;
    write_all(out, buffer.get(), got, out_path);
    done += static_cast<std::int64_t>(got);
    if (tick)
      tick(done);
  }
}

}  // namespace

std::int64_t copy_to_end(int in, const std::string& in_path, int out, const std::string& out_path,
                         const CopyTick& tick) {
  std::int64_t done = 0;
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own offsets, so a short copy
    // just continues on the next turn.
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, KERNEL_CHUNK, 0);
    if (copied > 0) {
      done += copied;
      if (tick)
        tick(done);
      continue;
    }
    if (copied == 0)
      return done;
    const int err = errno;
    if (err == EINTR)
      continue;
    // Unsupported pairs fail on the first call, before anything moved; the
    // offsets of both descriptors are then still where the copy began.
    if (kernel_copy_unsupported(err) && done == 0) {
      return copy_through_buffer(in, in_path, out, out_path, done, tick);
    }
    throw_system_error(err, is_write_error(err) ? out_path : in_path);
  }
}

std::int64_t copy_file_with_metadata(const std::string& from, const std::string& to, bool flush,
                                     const CopyTick& tick) {
  UniqueFd in = open_for_reading(from);
  const struct stat source = stat_open_file(in.get(), from);
  // Comparing device and inode also catches two hard links to one file, which differ in path.
  if (const auto target = stat_if_exists(to);
      target && target->st_dev == source.st_dev && target->st_ino == source.st_ino) {
    throw KestrumError("'" + from + "' and '" + to + "' are the same file");
  }
  UniqueFd out = create_file(to, 0600, false);
  const std::int64_t size = copy_to_end(in.get(), from, out.get(), to, tick);
  // Comes after the copy because writing would change the modification time again; until then the
  // file keeps mode 0600. The flush follows, so it covers the metadata too.
  copy_mode_and_times(out.get(), source, to);
  if (flush)
    sync_file(out.get(), to);
  return size;
}

}  // namespace kestrum
