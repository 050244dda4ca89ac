#pragma once

#include <cstdint>
#include <string>

#include "archive/sha256.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/progress.h"

namespace kestrum {

// Copies everything from `in`'s offset to its end onto `out` while a second
// thread hashes the same blocks: each block is read once, written from the
// buffer it was read into, and handed to the hasher, so the digest is that of
// exactly the bytes written, and the reading and writing on one core overlap
// with the hashing on the other. The write-back of `out` is started while the
// copy runs (WriteBehind), so a flush afterwards waits only for the tail.
// Reports Phase::copying of `total` bytes per block. Returns the size and
// digest; throws KestrumError with the system's message naming the file that
// failed. Reads and writes go through `ops`. Runs on the calling thread plus
// the hashing thread, joined before returning.
FileDigest copy_and_hash(int in, const std::string& in_path, int out, const std::string& out_path,
                         std::int64_t total, const ProgressFn& progress, const FileOps& ops);

}  // namespace kestrum
