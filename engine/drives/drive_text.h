#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/drives/drive.h"
#include "index/write_table.h"

namespace kestrum {

// "Last Written: {time} to {model} [{serial}] ({result})" for the item's
// last attempt, or "Last Written: never".
std::string last_written_line(const std::optional<WriteRecord>& last);

// "Last Checked: {time} on {model} [{serial}] ({result})" for the last check
// that found the item on a drive, or nullopt when none did.
std::optional<std::string> last_checked_line(const std::optional<CheckRecord>& last);

}  // namespace kestrum
