#pragma once

#include <array>
#include <string>
#include <vector>

#include "engine/engine_records.h"
#include "index/records.h"

namespace kestrum {

// The detail text of an item as the window's detail pane and `kestrum show`
// present it: 13 "Label: value" lines, then, when there are parts, an empty
// line, "Parts:" and one "  - {name} | {size} | {path}" line per part. Lines
// are joined by "\n" with none after the last. Absent category, digest or
// part count show "-".
std::string item_detail_text(const ItemRow& item, const std::vector<PartRow>& parts);

}  // namespace kestrum
