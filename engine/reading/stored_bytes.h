#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/basics/unique_fd.h"
#include "index/records.h"

namespace kestrum {

// One file that holds a run of an item's image.
struct ByteSource {
  std::string path;
};

// The files that hold the item's image, in order: a whole item's stored file,
// or a split item's parts in row order. Throws "No parts found for split
// archive" for a split item without part rows.
std::vector<ByteSource> stored_sources(const ItemRow& item, const std::vector<PartRow>& parts);

// Reads an item's image front to back as one stream across its files, each
// opened when the one before it has ended. Used by one thread at a time.
class StoredBytesReader {
 public:
  explicit StoredBytesReader(std::vector<ByteSource> sources);

  // Fills `buffer` with up to `size` next bytes and returns how many; fewer
  // than `size` only at the end of the image, 0 once it has ended. Throws
  // KestrumError with the system's message naming the file.
  std::size_t read(std::byte* buffer, std::size_t size);

 private:
  std::vector<ByteSource> _sources;
  std::size_t _next = 0;  // the source to open when the current one ends
  UniqueFd _current;
  std::string _current_path;
};

}  // namespace kestrum
