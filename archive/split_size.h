#pragma once

#include <cstdint>
#include <string_view>

namespace kestrum {

// Smallest split size the front ends accept, in MB.
inline constexpr std::int64_t MIN_FRONTEND_SPLIT_MB = 100;
inline constexpr std::int64_t BYTES_PER_MB = 1048576;

// Reads the split size as the window and the command line take it: surrounding
// Unicode white space removed, then an optional "+" or "-" and base-10 digits
// (any script's decimal digits, a single "_" allowed between two digits).
// Throws KestrumError("Split size must be an integer >= 100 MB") when the text
// is not such a number or when the value is below 100, and
// KestrumError("Split size is too large") when a value from 100 up times
// 1,048,576 does not fit a signed 64-bit byte count. Any thread.
std::int64_t parse_split_mb(std::string_view text);

}  // namespace kestrum
