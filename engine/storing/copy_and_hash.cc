#include "engine/storing/copy_and_hash.h"

#include "engine/basics/file_ops.h"
#include "engine/basics/hash_stream.h"
#include "engine/storing/write_behind.h"

namespace kestrum {

// A kernel copy (copy_file_range) on this thread with the hasher reading the
// source again through the page cache was measured slower: the hashing core
// then also pays for copying every byte out of the page cache, and hashing is
// what bounds the whole.
FileDigest copy_and_hash(int in, const std::string& in_path, int out, const std::string& out_path,
                         std::int64_t total, const ProgressFn& progress, const FileOps& ops) {
  WriteBehind behind(out, out_path);
  std::int64_t written = 0;
  HashStream stream(Phase::copying, total, progress);
  stream.pump(
      in, in_path,
      [&](const std::byte* data, std::size_t size) {
        write_all(out, data, size, out_path, ops);
        written += static_cast<std::int64_t>(size);
        behind.advance(written);
      },
      ops);
  return stream.finish();
}

}  // namespace kestrum
