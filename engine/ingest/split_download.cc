#include "engine/ingest/split_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "archive/errors.h"
#include "engine/engine_records.h"
#include "engine/storing/kernel_copy.h"

namespace kestrum {

SplitDownload::SplitDownload(const KestrumPaths& paths, const std::string& name,
                             const SplitChoice& choice, const FileOps& ops)
    : _paths(paths), _name(name), _choice(choice), _ops(ops) {}

SplitDownload::~SplitDownload() {
  _discard();
}

bool SplitDownload::begin(std::int64_t length) {
  _discard();
  if (length < 0 || !_choice.splits || !_choice.splits(length))
    return false;
  try {
    if (_choice.refuse_unsupported)
      _choice.refuse_unsupported();
  } catch (const KestrumError&) {
    return false;
  }
  _writer = std::make_unique<SplitWriter>(_paths.shards, _name, _choice.split_mb, length,
                                          _container, _ops);
  return true;
}

BlockSink SplitDownload::sink_for(const BodyStart& body) {
  if (body.resumed)
    return active() ? sink() : BlockSink{};
  return begin(body.length) ? sink() : BlockSink{};
}

BlockSink SplitDownload::sink() {
  return [writer = _writer.get()](const std::byte* data, std::size_t size) {
    writer->write(data, size);
  };
}

StoredImage SplitDownload::finish() {
  SplitResult result = _writer->finish();
  StoredImage stored;
  stored.mode = StorageMode::split;
  stored.path = std::move(result.manifest_path);
  stored.parts = std::move(result.parts);
  stored.container = std::exchange(_container, {});
  stored.container_lock = std::move(result.container_lock);
  _writer.reset();
  return stored;
}

void SplitDownload::move_into(const PartialDownload& partial) const {
  const std::vector<std::string> paths = _writer->part_paths();
  std::int64_t held = 0;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      throw_system_error(errno, path);
    held += st.st_size;
  }
  // A resume copies the kept bytes into the parts first; stopped before it
  // got through them, the parts hold less than the partial body.
  if (held < partial.size())
    return;
  if (::ftruncate(partial.fd(), 0) != 0 || ::lseek(partial.fd(), 0, SEEK_SET) != 0)
    throw_system_error(errno, partial.body_path());
  for (const std::string& path : paths) {
    const UniqueFd part(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!part)
      throw_system_error(errno, path);
    ChunkCopier copier(part.get(), path, partial.fd(), partial.body_path(), _ops);
    while (copier.next(MAX_COPY_CHUNK) > 0) {
    }
  }
}

void SplitDownload::_discard() noexcept {
  _writer.reset();
  if (!_container.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(_container, ignored);
    _container.clear();
  }
}

}  // namespace kestrum
