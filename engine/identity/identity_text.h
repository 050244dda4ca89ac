#pragma once

#include <optional>
#include <string>
#include <vector>

#include "index/identity_table.h"

namespace kestrum {

// The detail lines of an item's identity: "System: {name} ({arch}),
// {kind}" (or that the system database does not know it, or that the
// image is not ISO 9660), "Starts: {BIOS and UEFI|BIOS only|UEFI only|no
// El Torito boot entry}" followed by ", from a stick" or "; not from a
// stick (no partition table)", for an ISO 9660 image "Volume: {volume id},
// made {date} by {application}" (each part only when known), and "Disc
// info: {text}" when the image has one. Without a record, the one line
// "System: not identified yet". Any thread.
std::vector<std::string> identity_lines(const std::optional<IdentityRecord>& identity);

// The text after "System: " in identity_lines.
std::string system_text(const std::optional<IdentityRecord>& identity);

// "{name} has no partition table: a computer will not start from a stick
// written with it" for an image identified without one; else nullopt.
std::optional<std::string> stick_warning(const std::optional<IdentityRecord>& identity,
                                         const std::string& name);

}  // namespace kestrum
