#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/records.h"

namespace kestrum {

// What a split container's manifest says.
struct ManifestContent {
  std::string name;
  std::int64_t split_mb = 0;
  std::vector<PartRecord> parts;  // part paths joined onto the container
  std::int64_t total_size() const;
};

// Reads the manifest at `manifest_path` ("name=", "created=", "parts=",
// "split_mb=" and one "part={part name}|{bytes}" line per part, as the split
// writes it) and returns its content, the part paths being the container
// folder joined with the part names. Throws "Not a manifest: {path}" when a
// line is missing, out of order or malformed, the part count disagrees with
// the part lines, or a part name is not a plain file name; the file
// system's message when it cannot be read. Any thread.
ManifestContent read_manifest(const std::string& manifest_path);

}  // namespace kestrum
