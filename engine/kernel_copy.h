#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kestrum {

// Called after every chunk copied with the bytes copied so far.
using CopyTick = std::function<void(std::int64_t done)>;

// Appends everything from `in`'s offset to its end onto `out` at its offset,
// inside the kernel (copy_file_range) where the two file systems allow it and
// through a bounded buffer where they do not. Returns the bytes copied. Write
// failures name `out_path`, read failures `in_path`. Any thread.
std::int64_t copy_to_end(int in, const std::string& in_path, int out, const std::string& out_path,
                         const CopyTick& tick = {});

// Copies the file `from` to `to` (replacing a file there) with its permission
// bits and times and returns its size; with `flush`, `to` is on the disk when
// this returns. Fails with "'{from}' and '{to}' are the same file" before
// writing anything when both name one file.
std::int64_t copy_file_with_metadata(const std::string& from, const std::string& to, bool flush,
                                     const CopyTick& tick = {});

}  // namespace kestrum
