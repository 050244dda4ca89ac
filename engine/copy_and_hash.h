#pragma once

#include <cstdint>
#include <string>

#include "archive/sha256.h"
#include "engine/progress.h"

namespace kestrum {

// Copies all of `in` (from offset 0) onto `out` inside the kernel while a
// second thread hashes the same file through the page cache. The two are
// kept within a few MiB of each other, so the source comes from the disk
// once and the hashing rides on the copy's reads. Reports Phase::copying of
// `total` bytes per chunk. Returns the size and digest; throws KestrumError
// when the copy and the hash saw different lengths (the file changed under
// them), or with the system's message naming the file that failed. Runs on
// the calling thread plus one helper thread, joined before returning.
FileDigest copy_and_hash(int in, const std::string& in_path, int out, const std::string& out_path,
                         std::int64_t total, const ProgressFn& progress);

}  // namespace kestrum
