#include "engine/reading/stored_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "archive/errors.h"
#include "index/storage_mode.h"

namespace kestrum {

std::vector<ByteSource> stored_sources(const ItemRow& item, const std::vector<PartRow>& parts) {
  if (storage_mode_of(item.storage_mode) == StorageMode::whole)
    return {ByteSource{item.stored_path}};
  if (parts.empty())
    throw KestrumError("No parts found for split archive");
  std::vector<ByteSource> sources;
  for (const PartRow& part : parts)
    sources.push_back(ByteSource{part.part_path});
  return sources;
}

StoredBytesReader::StoredBytesReader(std::vector<ByteSource> sources)
    : _sources(std::move(sources)) {}

std::size_t StoredBytesReader::read(std::byte* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    if (!_current) {
      if (_next == _sources.size())
        break;
      _current_path = _sources[_next++].path;
      _current = UniqueFd(::open(_current_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!_current)
        throw_system_error(errno, _current_path);
    }
    const ssize_t got = ::read(_current.get(), buffer + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      throw_system_error(errno, _current_path);
    }
    if (got == 0) {
      _current.reset();
      continue;
    }
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace kestrum
