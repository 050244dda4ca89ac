#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "index/identity_table.h"

namespace kestrum {

// The bytes a descriptor reader may need beyond the head it was given:
// `size` bytes at `offset` of the image, or nullopt when the image ends
// before them or they cannot be read.
using ImageBytesAt =
    std::function<std::optional<std::string>(std::int64_t offset, std::size_t size)>;

// Fills in `record` from an image's first bytes `head` (its first MiB, or all
// of a shorter image): the format ("iso9660" for a primary volume
// descriptor at sector 16 or after it, "udf" for a UDF volume recognition
// sequence without one, else "unknown"), the primary descriptor's texts
// (blanks trimmed, control characters shown as "?"), creation date and
// volume size, whether the El Torito boot catalog has a bootable BIOS (x86)
// or UEFI entry (the default entry and every section's), and whether the
// system area holds an MBR partition table or a GPT header. A boot catalog
// beyond `head` is read through `more`. Leaves disc_info, loopback_cfg, os,
// head_sha256 and identified_at alone. Never throws.
void read_descriptors(std::string_view head, const ImageBytesAt& more, IdentityRecord& record);

// The text of a descriptor field: blanks and NULs trimmed from both ends,
// each control character shown as "?"; nullopt when nothing is left.
std::optional<std::string> descriptor_text(std::string_view field);

// A 17-byte descriptor date ("YYYYMMDDHHMMSScc" and a signed offset from
// UTC in quarter hours) as ISO 8601 in UTC ("2023-04-29T08:12:34Z"), or
// nullopt when it is unset or not a date.
std::optional<std::string> descriptor_date(std::string_view field);

}  // namespace kestrum
