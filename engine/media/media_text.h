#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/media_table.h"
#include "index/records.h"

namespace kestrum {

// Largest file a FAT file system holds.
inline constexpr std::int64_t FAT_FILE_LIMIT = 4294967295;

// "Too large for FAT32 on {medium}: {name}" when `fs_type` (as libblkid names
// it) is a FAT file system and the item is larger than FAT_FILE_LIMIT bytes;
// else nullopt.
std::optional<std::string> fat_refusal(const std::string& fs_type, const std::string& medium,
                                       const ItemRow& item);

// "On Media: {name} ({verified time}), ..." over the placements whose copy
// was good when last read ("OK" or "STALE"), or "On Media: none".
std::string on_media_line(const std::vector<PlacementRecord>& placements);

// True when `newer` is a later version of `older`: both names have the same
// text between their runs of digits, and the numbers of `newer`, read left
// to right, are greater. "debian-12.2.0-amd64.iso" is newer than
// "debian-12.1.0-amd64.iso"; "debian-12.2.0-arm64.iso" is not.
bool is_newer_version(const std::string& newer, const std::string& older);

}  // namespace kestrum
