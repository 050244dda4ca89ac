/*
 * Answers whether the index file has changed since the last look, by its device and inode and by a
 * version read from it. A replaced file is opened afresh. Each reported change becomes the new
 * baseline, so it is reported once.
 */
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "archive/errors.h"
#include "engine/kestrum_archive.h"
#include "index/index_version.h"

namespace kestrum {
namespace {

// The device and inode of the file at `path`, or nullopt when there is none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(status.st_dev, status.st_ino);
}

}  // namespace

IndexChanges::IndexChanges(std::string db_path) : _path(std::move(db_path)) {
  _open();
}

IndexChanges::~IndexChanges() = default;

void IndexChanges::_open() {
  _version.reset();
  _seen.reset();
  // Taken before opening: if the file is replaced in between, the next check sees a different
  // identity and reopens.
  _file = file_identity(_path);
  try {
    _version = std::make_unique<IndexVersion>(_path);
  } catch (const KestrumError&) {
    return;
  }
  _seen = _version->read();
}

bool IndexChanges::changed() {
  // A missing file does not count as replaced.
  if (const auto file = file_identity(_path); file && file != _file) {
    _open();
    return true;
  }
  const auto now = _version ? _version->read() : std::nullopt;
  if (!now)
    return false;
  if (_seen && *now == *_seen)
    return false;
  _seen = now;
  return true;
}

}  // namespace kestrum
