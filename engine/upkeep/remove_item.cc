#include "engine/upkeep/remove_item.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/progress.h"
#include "engine/storing/checksum_files.h"
#include "engine/storing/interrupted_work.h"
#include "index/provenance_table.h"
#include "index/storage_mode.h"

namespace kestrum {

namespace {

// The folder that `path` lies in, with links resolved; nullopt when that
// folder does not exist (then neither does the file).
std::optional<std::string> real_folder_of(const std::string& path) {
  return resolved_path(parent_path(path));
}

// Throws unless the file at `path`, when it exists, lies directly in
// `folder` (already resolved). A missing file needs no check.
void require_inside(const std::string& path, const std::optional<std::string>& folder) {
  if (!stat_if_exists(path))
    return;
  const auto real = real_folder_of(path);
  if (!real || !folder || *real != *folder)
    throw KestrumError("Stored file outside the archive: " + path);
}

// Deletes files one after another; remembers the first failure and goes on.
class Deleter {
 public:
  explicit Deleter(const FileOps& ops) : _ops(ops) {}
  void file(const std::string& path) {
    attempt([&] { remove_file(path, _ops); });
  }
  // Removes an empty folder; one that still holds something is left alone.
  void folder(const std::string& path) {
    attempt([&] {
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
        throw_system_error(errno, path);
    });
  }
  void flush(const std::string& folder) {
    attempt([&] { sync_directory(folder, _ops); });
  }
  void rethrow() const {
    if (_failure)
      throw KestrumError(*_failure);
  }

 private:
  template <typename Step>
  void attempt(Step&& step) {
    try {
      step();
    } catch (const KestrumError& error) {
      if (!_failure)
        _failure = error.what();
    }
  }
  const FileOps& _ops;
  std::optional<std::string> _failure;
};

}  // namespace

std::string remove_item(const KestrumPaths& paths, const KestrumDB& db, const Logger& logger,
                        std::int64_t item_id, const FileOps& ops, const CancelToken& stop) {
  throw_if_stopped(stop.stop_token());
  const auto item = db.get_item(item_id);
  if (!item)
    throw KestrumError("No item with id " + std::to_string(item_id));
  const std::vector<PartRow> parts = db.get_parts(item_id);
  const bool whole = storage_mode_of(item->storage_mode) == StorageMode::whole;

  // The index may name files of another archive (one copied elsewhere keeps
  // its old absolute paths): those are never deleted from here.
  std::optional<std::string> container;
  if (whole) {
    require_inside(item->stored_path, resolved_path(paths.isos));
  } else {
    container = parent_path(item->stored_path);
    const auto real_shards = resolved_path(paths.shards);
    if (stat_if_exists(*container) &&
        (!real_folder_of(*container) || real_folder_of(*container) != real_shards))
      throw KestrumError("Stored file outside the archive: " + item->stored_path);
    const auto real_container = resolved_path(*container);
    require_inside(item->stored_path, real_container);
    for (const PartRow& part : parts)
      require_inside(part.part_path, real_container);
  }
  // The item's files in meta: its checksum file and the evidence its
  // provenance row names. One that lies elsewhere is not the archive's to
  // delete, but it does not stop the remove.
  std::vector<std::string> in_meta;
  const auto real_meta = resolved_path(paths.meta);
  const auto note_meta_file = [&](const std::optional<std::string>& path) {
    if (path && real_meta && real_folder_of(*path) == real_meta)
      in_meta.push_back(*path);
  };
  note_meta_file(checksum_file_to_remove(paths.meta, db, *item));
  if (const auto provenance = get_provenance(db, item_id)) {
    note_meta_file(provenance->kept_sums_path);
    note_meta_file(provenance->kept_signature_path);
  }

  // The files to delete once the rows are gone, in this order.
  std::vector<std::string> files;
  if (whole) {
    files.push_back(item->stored_path);
  } else {
    for (const PartRow& part : parts)
      files.push_back(part.part_path);
    files.push_back(item->stored_path);
  }
  files.insert(files.end(), in_meta.begin(), in_meta.end());
  std::vector<std::string> folders;
  if (container)
    folders.push_back(*container);
  // Should this process die between the rows and the files, the note lets
  // the next opening of the archive delete them.
  RemovalNote note(paths.tmp, item_id, files, folders, ops);
  try {
    throw_if_stopped(stop.stop_token());
    if (!db.remove_item(item_id))
      throw KestrumError("No item with id " + std::to_string(item_id));
  } catch (...) {
    note.discard();
    throw;
  }

  Deleter deleter(ops);
  for (const std::string& file : files)
    deleter.file(file);
  for (const std::string& folder : folders)
    deleter.folder(folder);
  deleter.flush(whole ? paths.isos : paths.shards);
  if (!in_meta.empty())
    deleter.flush(paths.meta);
  // A file that could not be deleted is tried again by the next opening.
  deleter.rethrow();
  note.discard();
  if (logger)
    logger("Removed " + item->name);
  return item->name;
}

}  // namespace kestrum
