#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "index/records.h"

namespace kestrum {

// One file that holds a run of an item's image.
struct ByteSource {
  std::string path;
  // The bytes the index records for this run (a part's size).
  std::int64_t recorded_size = 0;
  // This file alone is the item's image as it arrived: its own size,
  // permission bits and times are the image's, and nothing is recorded for it.
  bool image_file = false;
};

// The files that hold the item's image, in order: a whole item's stored file,
// or a split item's parts in row order. Throws "No parts found for split
// archive" for a split item without part rows.
std::vector<ByteSource> stored_sources(const ItemRow& item, const std::vector<PartRow>& parts);

// Reads an item's image front to back as one stream across its files, each
// opened when the one before it has ended, as a file of the archive
// (open_stored_file: a link, FIFO or device there is refused). Every call
// goes through `ops`, which must outlive the reader. Used by one thread at a
// time.
class StoredBytesReader {
 public:
  StoredBytesReader(std::vector<ByteSource> sources, const FileOps& ops);

  // Fills `buffer` with up to `size` next bytes and returns how many; fewer
  // than `size` only at the end of the image, 0 once it has ended. Throws
  // KestrumError with the system's message naming the file.
  std::size_t read(std::byte* buffer, std::size_t size);

  // The open descriptor of the source being read, opening the next one when
  // none is open; -1 once every source has been read. For callers that move
  // each source's bytes themselves (a kernel copy): they read it to its end,
  // then call next_source(). Throws as read().
  int current();
  // The path of the source current() handed out.
  const std::string& current_path() const { return _current_path; }
  // Closes the current source, so that current() moves on to the next one.
  void next_source();

  // When the image is one file as it arrived (ByteSource::image_file), opens
  // it and returns its stat; else nullopt. Call before reading. Throws as
  // read().
  std::optional<struct stat> image_file_stat();

  // The image's size: the image file's own size, or the sizes the index
  // records for the parts (saturating). Throws as image_file_stat().
  std::int64_t total_size();

 private:
  std::vector<ByteSource> _sources;
  const FileOps& _ops;
  std::size_t _next = 0;  // the source to open when the current one ends
  UniqueFd _current;
  std::string _current_path;
};

}  // namespace kestrum
