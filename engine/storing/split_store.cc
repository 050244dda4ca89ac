#include "engine/storing/split_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "archive/constants.h"
#include "archive/path_text.h"
#include "archive/rules.h"
#include "archive/split_size.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/free_space.h"
#include "engine/basics/hash_stream.h"
#include "engine/engine_records.h"
#include "engine/storing/interrupted_work.h"
#include "engine/storing/split_naming.h"
#include "engine/storing/write_behind.h"

namespace kestrum {

namespace {

// Writes a stream of bytes into consecutive part files of `part_size` bytes.
// A part is created with its first byte, so no part is ever empty. Every part
// is flushed to the disk, but without holding up the stream: its write-back
// runs while it is being written (WriteBehind), and its fsync waits until the
// next part is complete, or until finish(), when little or nothing of it is
// left to write.
class PartWriter {
 public:
  PartWriter(std::string container, std::string stem, std::int64_t part_size, const FileOps& ops)
      : _container(std::move(container)),
        _stem(std::move(stem)),
        _part_size(part_size),
        _ops(ops) {}

  void write(const std::byte* data, std::size_t size) {
    while (size > 0) {
      if (!_file)
        _open_next();
      const auto room = static_cast<std::uint64_t>(_part_size - _filled);
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
      write_all(_file.get(), data, take, _path, _ops);
      _filled += static_cast<std::int64_t>(take);
      _behind->advance(_filled);
      data += take;
      size -= take;
      if (_filled == _part_size)
        _close_current();
    }
  }

  // Continues after the parts `done` (complete, open as `done_files`, not yet
  // known to be on the disk) and `last`, open for writing with `filled`
  // bytes, named `name` at `path`.
  void continue_after(std::vector<PartRecord> done, std::vector<UniqueFd> done_files, UniqueFd last,
                      std::string name, std::string path, std::int64_t filled) {
    _kept_files = std::move(done_files);
    _parts = std::move(done);
    _name = std::move(name);
    _path = std::move(path);
    _filled = filled;
    if (::lseek(last.get(), filled, SEEK_SET) != filled)
      throw_system_error(errno, _path);
    _file = std::move(last);
    _behind.emplace(_file.get(), _path);
    if (_filled == _part_size)
      _close_current();
  }

  // The paths of the parts begun so far, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> paths;
    for (const PartRecord& part : _parts)
      paths.push_back(part.part_path);
    if (_file)
      paths.push_back(_path);
    return paths;
  }

  // Closes the last, shorter part, flushes what is not yet on the disk and
  // returns the records in part order.
  std::vector<PartRecord> finish() {
    if (_file)
      _close_current();
    _flush_previous();
    for (std::size_t i = 0; i < _kept_files.size(); ++i)
      sync_file(_kept_files[i].get(), _parts[i].part_path, _ops);
    _kept_files.clear();
    return std::move(_parts);
  }

 private:
  void _open_next() {
    _name = part_name(_stem, static_cast<std::int64_t>(_parts.size()) + 1);
    _path = join_path(_container, _name);
    _file = create_file(_path, 0666, true, _ops);
    _behind.emplace(_file.get(), _path);
    _filled = 0;
  }

  void _close_current() {
    _behind->start_rest(_filled);
    _behind.reset();
    _flush_previous();
    _previous = std::move(_file);
    _previous_path = _path;
    _parts.push_back(PartRecord{_name, _path, _filled});
  }

  void _flush_previous() {
    if (!_previous)
      return;
    sync_file(_previous.get(), _previous_path, _ops);
    _previous.reset();
  }

  const std::string _container;
  const std::string _stem;
  const std::int64_t _part_size;
  const FileOps& _ops;
  std::vector<PartRecord> _parts;
  UniqueFd _file;                      // the part being written
  std::optional<WriteBehind> _behind;  // for _file
  std::string _name;
  std::string _path;
  std::int64_t _filled = 0;
  UniqueFd _previous;  // the part before, complete but not yet flushed
  std::string _previous_path;
  std::vector<UniqueFd> _kept_files;  // the first parts of a resumed writer, flushed at the end
};

}  // namespace

struct SplitWriter::Parts : PartWriter {
  using PartWriter::PartWriter;
};

SplitWriter::SplitWriter(const std::string& shards, const std::string& name, std::int64_t split_mb,
                         std::int64_t total, std::string& container, const FileOps& ops)
    : _shards(shards), _name(name), _split_mb(split_mb), _ops(ops) {
  const std::string stem = split_stem_suffix(name).stem;
  require_free_space(shards, saturating_add(total, INGEST_MARGIN), ops);
  // A missing shards folder is made again; the container itself is claimed
  // with mkdir, which no other process can then share, and locked until the
  // item is recorded: a container without a manifest that no process holds
  // is what a killed split leaves.
  _created = make_directories(shards, ops);
  _lock = claim_locked_container(shards, container_base(stem), container);
  _container = container;
  _parts = std::make_unique<Parts>(_container, stem, split_mb * BYTES_PER_MB, ops);
}

SplitWriter::SplitWriter(const std::string& shards, const std::string& name, std::int64_t split_mb,
                         const FileOps& ops)
    : _shards(shards), _name(name), _split_mb(split_mb), _ops(ops) {}

std::unique_ptr<SplitWriter> SplitWriter::resume(const std::string& shards, const std::string& name,
                                                 std::int64_t split_mb, std::int64_t total,
                                                 const std::string& container, const FileOps& ops) {
  const std::string stem = split_stem_suffix(name).stem;
  const std::int64_t part_size = split_mb * BYTES_PER_MB;
  UniqueFd lock(ops.open(container, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || part_size <= 0)
    return nullptr;
  // The parts, numbered from 1 without a gap; nothing else but kept marks.
  // The listing is read outside the seam, which has no folder calls: a
  // listing that fails or surprises only starts the download over.
  std::size_t entries = 0;
  std::size_t marks = 0;
  std::error_code unreadable;
  for (const auto& entry : std::filesystem::directory_iterator(container, unreadable)) {
    ++entries;
    marks += entry.path().filename().string().starts_with(kept_mark_name("")) ? 1 : 0;
  }
  std::vector<PartRecord> parts;
  std::int64_t kept = 0;
  for (std::int64_t index = 1;; ++index) {
    PartRecord part{part_name(stem, index), join_path(container, part_name(stem, index)), 0};
    struct stat st {};
    if (::lstat(part.part_path.c_str(), &st) != 0)
      break;
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > part_size ||
        (!parts.empty() && parts.back().part_size != part_size))
      return nullptr;
    part.part_size = st.st_size;
    kept += st.st_size;
    parts.push_back(std::move(part));
  }
  if (unreadable || parts.empty() || parts.size() + marks != entries || kept > total)
    return nullptr;
  require_free_space(shards, saturating_add(total - kept, INGEST_MARGIN), ops);
  // What the stopped writer wrote may not be on the disk yet: its write-back
  // starts now, and finish() waits for it, so the stream need not.
  std::vector<UniqueFd> files;
  for (const PartRecord& part : parts) {
    UniqueFd file(ops.open(part.part_path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
      throw_system_error(errno, part.part_path);
    WriteBehind(file.get(), part.part_path).start_rest(part.part_size);
    files.push_back(std::move(file));
  }
  UniqueFd last = std::move(files.back());
  files.pop_back();
  std::unique_ptr<SplitWriter> writer(new SplitWriter(shards, name, split_mb, ops));
  writer->_lock = std::move(lock);
  writer->_container = container;
  writer->_kept = kept;
  writer->_parts = std::make_unique<Parts>(container, stem, part_size, ops);
  PartRecord tail = std::move(parts.back());
  parts.pop_back();
  writer->_parts->continue_after(std::move(parts), std::move(files), std::move(last),
                                 std::move(tail.part_name), std::move(tail.part_path),
                                 tail.part_size);
  return writer;
}

SplitWriter::~SplitWriter() = default;

void SplitWriter::write(const std::byte* data, std::size_t size) {
  _parts->write(data, size);
}

std::vector<std::string> SplitWriter::part_paths() const {
  return _parts->paths();
}

SplitResult SplitWriter::finish() {
  const std::string stem = split_stem_suffix(_name).stem;
  SplitResult result;
  result.container_lock = std::move(_lock);
  result.parts = _parts->finish();
  result.manifest_path = join_path(_container, manifest_name(stem));
  const std::string text = manifest_text(_name, utc_now(), _split_mb, result.parts);
  {
    UniqueFd manifest = create_file(result.manifest_path, 0666, true, _ops);
    write_all(manifest.get(), text.data(), text.size(), result.manifest_path, _ops);
    sync_file(manifest.get(), result.manifest_path, _ops);
  }

  // The new entries must survive a crash before the index points at them:
  // the container's files, the container in shards, and any folder made on
  // the way in its parent.
  sync_directory(_container, _ops);
  sync_directory(_shards, _ops);
  for (const std::string& folder : _created)
    sync_directory(parent_path(folder), _ops);
  return result;
}

SplitResult split_and_store(int source, const std::string& source_shown, const std::string& shards,
                            const std::string& name, std::int64_t split_mb, FileDigest& streamed,
                            std::string& container, const ProgressFn& progress,
                            const FileOps& ops) {
  const std::int64_t total = stat_open_file(source, source_shown).st_size;
  SplitWriter writer(shards, name, split_mb, total, container, ops);
  HashStream stream(Phase::splitting, total, progress);
  stream.pump(
      source, source_shown,
      [&](const std::byte* data, std::size_t size) { writer.write(data, size); }, ops);
  streamed = stream.finish();
  return writer.finish();
}

}  // namespace kestrum
