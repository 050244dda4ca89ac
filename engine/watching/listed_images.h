#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// One image a checksum file publishes.
struct ListedDigest {
  std::string name;    // its file name as published
  std::string sha256;  // lower case
};

// The ".iso" images that the checksum text `text` (the file `file_name`,
// already reduced to what its signature covers) names, of the shape of
// `pattern` (has_shape_of), in file order and once each, with the digest
// find_published_digest reads for each. GNU and BSD lines are read; names in
// sub-folders are left out. Throws what find_published_digest throws for a
// name whose lines disagree or cannot be read. Any thread.
std::vector<ListedDigest> listed_digests(std::string_view text, std::string_view file_name,
                                         const std::string& pattern);

}  // namespace kestrum
