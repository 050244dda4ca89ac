#pragma once

#include <cstdint>
#include <string_view>

namespace kestrum {

// Program-wide constants, fixed at build time.
inline constexpr std::string_view APP_NAME = "Quillfen";
inline constexpr std::string_view APP_VERSION = "0.1.0";
// Default size of one part of a split image, in MB of 1,048,576 bytes.
inline constexpr std::int64_t DEFAULT_SPLIT_MB = 2000;
// Largest file a FAT32 file system holds: 2^32 - 1 bytes. Larger images are split.
inline constexpr std::int64_t FAT32_LIMIT = 4294967295;
inline constexpr std::string_view DB_NAME = "kestrum.sqlite";
inline constexpr std::string_view LOG_NAME = "kestrum.log";

}  // namespace kestrum
