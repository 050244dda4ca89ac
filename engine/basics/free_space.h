#pragma once

#include <cstdint>
#include <string>

#include "engine/basics/file_ops.h"

namespace kestrum {

// Room that an ingest keeps free beyond the image itself, for the index to
// grow and the checksum file: an image that fits only without it is refused.
inline constexpr std::int64_t INGEST_MARGIN = 1048576;

// a + b for byte counts, INT64_MAX (or INT64_MIN) where the sum would pass
// it: sizes that come from outside (a server's announced length, a file's
// size) must not wrap round into a small or negative need. Any thread.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// Bytes an unprivileged writer may still use on the file system that holds
// `folder` (f_bavail * f_frsize), looked up on the nearest existing ancestor
// when the folder itself does not exist yet. Throws KestrumError naming the
// path on a failed lookup. Asks through `ops`. Any thread.
std::int64_t available_space(const std::string& folder, const FileOps& ops);

// Throws KestrumError("Not enough free space in {folder}: {needed} needed,
// {available} available"). Any thread.
[[noreturn]] void throw_no_space(const std::string& folder, std::int64_t needed,
                                 std::int64_t available);

// Throws KestrumError("Not enough free space in {folder}: {needed} needed,
// {available} available") (sizes as human_bytes writes them, folder as path
// text) unless `needed` bytes fit into `folder`. Asks through `ops`.
void require_free_space(const std::string& folder, std::int64_t needed, const FileOps& ops);

}  // namespace kestrum
