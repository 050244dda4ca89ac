#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/drives/drive.h"
#include "index/write_table.h"

namespace kestrum {

// One line of `kestrum drives`: device, size, vendor and model, serial ("-"
// when none) and the mount points of its partitions (comma-separated, "-"
// when none), separated by tabs; then, when `refusal` is given, a tab and it.
std::string drive_line(const Drive& drive, const std::optional<std::string>& refusal = {});

// What is shown before the user confirms a write: "{device}: {model},
// {size}, serial {serial}", then one "  {partition} {label} {size}" line per
// partition ("(no label)" when it has none), lines joined by "\n".
std::string drive_description(const Drive& drive);

// "All data on {device} will be lost. Write {name}? [y/N]"; for several
// drives their devices are joined by ", ".
std::string write_question(const Drive& drive, const std::string& name);
std::string write_question(const std::vector<Drive>& drives, const std::string& name);

// "Last Written: {time} to {model} [{serial}] ({result})" for the item's
// last attempt, or "Last Written: never".
std::string last_written_line(const std::optional<WriteRecord>& last);

// "Last Checked: {time} on {model} [{serial}] ({result})" for the last check
// that found the item on a drive, or nullopt when none did.
std::optional<std::string> last_checked_line(const std::optional<CheckRecord>& last);

}  // namespace kestrum
