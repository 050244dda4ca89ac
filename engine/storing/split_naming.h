#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/records.h"

namespace kestrum {

// "{stem}.part{index}", the index zero-padded to three digits below 1000 and
// written in full from 1000 on. `index` counts from 1.
std::string part_name(std::string_view stem, std::int64_t index);

// "{stem}.manifest.txt".
std::string manifest_name(std::string_view stem);

// The base name of a split container under shards for `stem`: the stem
// itself, except "_" for "." and "__" for "..", which would name shards itself
// or the archive root.
std::string container_base(std::string_view stem);

// The manifest's text: "name=", "created=", "parts=", "split_mb=" lines, then
// one "part={name}|{bytes}" line per part, each ending in "\n".
std::string manifest_text(std::string_view name, std::string_view created, std::int64_t split_mb,
                          const std::vector<PartRecord>& parts);

}  // namespace kestrum
