/*
 * Turns an item's rows into an ordered list of files and hands their bytes out as one run. Files
 * are opened lazily: current() opens one when none is open, next_source() closes it, and read()
 * alternates the two. The size and stat queries open an image file through the same current(), so
 * the reading that follows starts on that descriptor.
 */
#include "engine/reading/stored_bytes.h"

#include <limits>
#include <utility>

#include "archive/errors.h"
#include "index/storage_mode.h"

namespace kestrum {

std::vector<ByteSource> stored_sources(const ItemRow& item, const std::vector<PartRow>& parts) {
  if (storage_mode_of(item.storage_mode) == StorageMode::whole)
    return {ByteSource{item.stored_path, 0, true}};
  if (parts.empty())
    throw KestrumError("No parts found for split archive");
  std::vector<ByteSource> sources;
  for (const PartRow& part : parts)
    sources.push_back(ByteSource{part.part_path, part.part_size, false});
  return sources;
}

StoredBytesReader::StoredBytesReader(std::vector<ByteSource> sources, const FileOps& ops)
    : _sources(std::move(sources)), _ops(ops) {}

int StoredBytesReader::current() {
  if (!_current) {
    if (_next == _sources.size())
      return -1;
    _current_path = _sources[_next++].path;
    _current = open_stored_file(_current_path, _ops);
  }
  return _current.get();
}

void StoredBytesReader::next_source() {
  _current.reset();
}

std::size_t StoredBytesReader::read(std::byte* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const int fd = current();
    if (fd < 0)
      break;
    const std::size_t got = read_some(fd, buffer + filled, size - filled, _current_path, _ops);
    // Zero bytes ends this file, not the image, so one buffer can span files: 10 bytes wanted from
    // parts of 4 and 9 take 4 and then 6.
    if (got == 0)
      next_source();
    filled += got;
  }
  return filled;
}

std::optional<struct stat> StoredBytesReader::image_file_stat() {
  if (_sources.size() != 1 || !_sources.front().image_file)
    return std::nullopt;
  return stat_open_file(current(), _current_path);
}

std::int64_t StoredBytesReader::total_size() {
  if (const auto image = image_file_stat())
    return image->st_size;
  std::int64_t total = 0;
  for (const ByteSource& source : _sources) {
    // Sizes of zero or less add nothing, which keeps the subtraction below from overflowing;
    // comparing before adding holds a sum past the maximum at the maximum.
    if (source.recorded_size > 0) {
      total = source.recorded_size > std::numeric_limits<std::int64_t>::max() - total
                  ? std::numeric_limits<std::int64_t>::max()
                  : total + source.recorded_size;
    }
  }
  return total;
}

}  // namespace kestrum
