#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/constants.h"

namespace kestrum {

inline constexpr std::int64_t BYTES_PER_MB = 1048576;
// The split sizes the archive takes, in MB: from 100 up to the largest whole
// MB whose part still fits a FAT32 file (4095), which is why parts exist.
inline constexpr std::int64_t MIN_SPLIT_MB = 100;
inline constexpr std::int64_t MAX_SPLIT_MB = FAT32_LIMIT / BYTES_PER_MB;

// Throws KestrumError("Split size must be an integer >= {smallest} MB") when
// `split_mb` is below `smallest`, and KestrumError("Split size must be an
// integer <= 4095 MB") when it is above MAX_SPLIT_MB. `smallest` is
// MIN_SPLIT_MB but for the engine's tests, which cannot afford parts of
// 100 MB. Any thread.
void check_split_mb(std::int64_t split_mb, std::int64_t smallest = MIN_SPLIT_MB);

// Reads the split size as the window and the command line take it: surrounding
// Unicode white space removed, then an optional "+" or "-" and base-10 digits
// (any script's decimal digits, a single "_" allowed between two digits), then
// check_split_mb. Throws KestrumError("Split size must be an integer >= 100
// MB") when the text is not such a number or its value is below 100, and
// check_split_mb's refusal when it is above 4095, however many digits it has.
// Any thread.
std::int64_t parse_split_mb(std::string_view text);

// The help text of a split size option: "Part size in MB for images too large
// for FAT32 (default 2000, from 100 to 4095)".
std::string split_size_help();

}  // namespace kestrum
