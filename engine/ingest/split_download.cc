/*
 * Cuts a download's body into the parts of a split container while the bytes arrive. begin() or
 * resume() sets up a writer and its folder, the sink feeds the writer, and then finish() hands the
 * folder over or keep() lets go of it. Otherwise _discard() deletes it, from the destructor or
 * before another container is taken up.
 */
#include "engine/ingest/split_download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "engine/storing/interrupted_work.h"
#include "engine/storing/kernel_copy.h"

namespace kestrum {

SplitDownload::SplitDownload(const KestrumPaths& paths, const std::string& name,
                             const SplitChoice& choice, const FileOps& ops)
    : _paths(paths), _name(name), _choice(choice), _ops(ops) {}

SplitDownload::~SplitDownload() {
  _discard();
}

bool SplitDownload::begin(std::int64_t length) {
  // The old container goes even when this returns false, so a fresh body never lands behind older
  // parts.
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
  // The captured pointer is not owning: the sink must not be called once finish(), keep(), begin()
  // or resume() has dropped this writer.
  return [writer = _writer.get()](const std::byte* data, std::size_t size) {
    writer->write(data, size);
  };
}

StoredImage SplitDownload::finish() {
  // The container becomes an item's: no mark of a download to resume stays.
  if (!_mark.empty())
    remove_file(_mark, _ops);
  _mark.clear();
  SplitResult result = _writer->finish();
  StoredImage stored;
  stored.mode = StorageMode::split;
  stored.path = std::move(result.manifest_path);
  stored.parts = std::move(result.parts);
  // Emptied only after the writer has finished: if that throws, _container still names the folder
  // and _discard() removes it.
  stored.container = std::exchange(_container, {});
  stored.container_lock = std::move(result.container_lock);
  _writer.reset();
  return stored;
}

std::int64_t SplitDownload::resume(const std::string& container, std::int64_t length) {
  _discard();
  if (length < 0 || !_choice.splits || !_choice.splits(length))
    return 0;
  try {
    if (_choice.refuse_unsupported)
      _choice.refuse_unsupported();
  } catch (const KestrumError&) {
    return 0;
  }
  _writer = SplitWriter::resume(_paths.shards, _name, _choice.split_mb, length, container, _ops);
  if (!_writer)
    return 0;
  // Set only on success, so _discard() never deletes a container that could not be continued.
  _container = container;
  return _writer->kept();
}

void SplitDownload::mark_kept(const std::string& record_name) {
  const std::string mark = join_path(_container, kept_mark_name(record_name));
  if (mark == _mark)
    return;
  create_file(mark, 0600, false, _ops);
  _mark = mark;
}

void SplitDownload::keep() noexcept {
  _writer.reset();
  // With the path empty, the destructor's _discard() has nothing to delete.
  _container.clear();
  _mark.clear();
}

void SplitDownload::_discard() noexcept {
  _writer.reset();
  _mark.clear();
  if (!_container.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(_container, ignored);
    _container.clear();
  }
}

}  // namespace kestrum
