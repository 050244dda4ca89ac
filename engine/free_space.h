#pragma once

#include <cstdint>
#include <string>

namespace kestrum {

// Bytes an unprivileged writer may still use on the file system that holds
// `folder` (f_bavail * f_frsize), looked up on the nearest existing ancestor
// when the folder itself does not exist yet. Throws KestrumError naming the
// path on a failed lookup. Any thread.
std::int64_t available_space(const std::string& folder);

// Throws KestrumError("Not enough free space in {folder}: {needed} needed,
// {available} available") (sizes as human_bytes writes them, folder as path
// text) unless `needed` bytes fit into `folder`. The blocks of `replaced`, a
// file that the write will truncate or unlink first, count as available.
void require_free_space(const std::string& folder, std::int64_t needed,
                        const std::string& replaced = {});

}  // namespace kestrum
