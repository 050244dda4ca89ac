#include "engine/reading/rebuild_verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/free_space.h"
#include "engine/basics/hash_stream.h"
#include "engine/basics/unique_fd.h"
#include "engine/storing/kernel_copy.h"
#include "engine/storing/staging_file.h"
#include "index/storage_mode.h"

namespace kestrum {

namespace {

// True when `path` exists and is the file `target`. Paths that cannot be
// looked up are not that file.
bool names_file(const std::string& path, const struct stat& target) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

std::int64_t total_part_size(const std::vector<PartRow>& parts) {
  std::int64_t total = 0;
  for (const PartRow& part : parts) {
    if (part.part_size > 0) {
      total = part.part_size > std::numeric_limits<std::int64_t>::max() - total
                  ? std::numeric_limits<std::int64_t>::max()
                  : total + part.part_size;
    }
  }
  return total;
}

// Removes the empty folders `created` (outermost first), innermost first.
// rmdir takes only empty folders: whatever another process put there stays.
void remove_folders(const std::vector<std::string>& created) {
  for (auto made = created.rbegin(); made != created.rend(); ++made)
    ::rmdir(made->c_str());
}

// Creates the output folder, then checks that `needed` bytes fit into it.
// The folder is made first because the free space of a folder that cannot be
// made is that of some ancestor (0 bytes under /proc), which would hide the
// reason. Folders made here are removed again when the space is short, so a
// refused rebuild leaves nothing behind. Returns the folders it made, outermost
// first.
std::vector<std::string> prepare_output_folder(const std::string& folder, std::int64_t needed,
                                               const FileOps& ops) {
  std::vector<std::string> created;
  try {
    created = make_directories(folder);
  } catch (const KestrumError& error) {
    throw KestrumError("Cannot create folder " + normalize_path(folder) + ": " + error.what());
  }
  try {
    require_free_space(folder, needed, ops);
  } catch (...) {
    // rmdir takes only empty folders: whatever another process put there stays.
    remove_folders(created);
    throw;
  }
  return created;
}

void report(const ProgressFn& progress, Phase phase, std::int64_t done, std::int64_t total) {
  if (progress)
    progress(Progress{phase, done, total});
}

// Throws "Refusing to overwrite a file of the archive: {output}" when
// `output` is, after resolving links, a stored image, manifest or part that
// the index records, other than `own_whole_file` (a whole item's own stored
// file, which the copy itself refuses as the same file).
void refuse_archive_target(const KestrumDB& db, const std::string& output,
                           const std::string& own_whole_file) {
  const auto target = stat_if_exists(output);
  if (!target)
    return;
  if (!own_whole_file.empty() && names_file(own_whole_file, *target))
    return;
  const auto refuse = [&output] {
    throw KestrumError("Refusing to overwrite a file of the archive: " + output);
  };
  for (const ListRow& row : db.list_items()) {
    if (names_file(row.stored_path, *target))
      refuse();
    if (storage_mode_of(row.storage_mode) == StorageMode::whole)
      continue;
    for (const PartRow& part : db.get_parts(row.id)) {
      if (names_file(part.part_path, *target))
        refuse();
    }
  }
}

}  // namespace

std::string rebuild_stored_item(const KestrumDB& db, std::int64_t item_id,
                                const std::string& output_dir, const ProgressFn& progress,
                                const CancelToken& stop, const FileOps& ops) {
  const ProgressFn checked = stoppable(progress, stop.stop_token());
  throw_if_stopped(stop.stop_token());
  const auto item = db.get_item(item_id);
  if (!item)
    throw KestrumError("Kestrum item not found");
  const std::string output = join_path(output_dir, item->name);

  if (storage_mode_of(item->storage_mode) == StorageMode::whole) {
    refuse_archive_target(db, output, item->stored_path);
    UniqueFd source = open_stored_file(item->stored_path);
    const struct stat source_stat = stat_open_file(source.get(), item->stored_path);
    refuse_same_file(source_stat, item->stored_path, output);
    // An older copy under the name stays until the new one is complete, so
    // its room does not count.
    const auto made = prepare_output_folder(output_dir, source_stat.st_size, ops);
    try {
      remove_stale_staging(output_dir, item->name);
      StagingFile out(output_dir, item->name, output, 0600);
      copy_to_end(
          source.get(), item->stored_path, out.fd(), output,
          [&](std::int64_t done) { report(checked, Phase::rebuilding, done, source_stat.st_size); },
          ops);
      copy_mode_and_times(out.fd(), source_stat, output);
      // The stored image may carry a mode from before modes were made one.
      set_new_file_mode(out.fd(), output);
      sync_file(out.fd(), output, ops);
      throw_if_stopped(stop.stop_token());
      out.publish_over(item->name, ops);
    } catch (const KestrumCancelled&) {
      remove_folders(made);  // the private file went with `out`
      throw;
    }
    return output;
  }

  // A split item is rebuilt from the part rows.
  const std::vector<PartRow> parts = db.get_parts(item_id);
  if (parts.empty()) {
    make_directories(output_dir);
    throw KestrumError("No parts found for split archive");
  }
  refuse_archive_target(db, output, {});
  const std::int64_t total = total_part_size(parts);
  const auto made = prepare_output_folder(output_dir, total, ops);
  try {
    remove_stale_staging(output_dir, item->name);
    StagingFile out(output_dir, item->name, output, 0666);
    std::int64_t before = 0;
    for (const PartRow& part : parts) {
      UniqueFd in = open_stored_file(part.part_path);
      before += copy_to_end(
          in.get(), part.part_path, out.fd(), output,
          [&](std::int64_t done) { report(checked, Phase::rebuilding, before + done, total); },
          ops);
    }
    sync_file(out.fd(), output, ops);
    throw_if_stopped(stop.stop_token());
    out.publish_over(item->name, ops);
  } catch (const KestrumCancelled&) {
    remove_folders(made);  // the private file went with `out`
    throw;
  }
  return output;
}

namespace {

// The SHA-256 of the item's stored bytes: its file, or its parts in row order
// as one stream (no rebuilt copy is written anywhere).
FileDigest hash_stored_bytes(const KestrumDB& db, const ItemRow& item, const ProgressFn& checked) {
  if (storage_mode_of(item.storage_mode) == StorageMode::whole) {
    UniqueFd file = open_stored_file(item.stored_path);
    const std::int64_t total = stat_open_file(file.get(), item.stored_path).st_size;
    HashStream stream(Phase::verifying, total, checked);
    stream.pump(file.get(), item.stored_path, {});
    return stream.finish();
  }
  const std::vector<PartRow> parts = db.get_parts(item.id);
  if (parts.empty())
    throw KestrumError("No parts found for split archive");
  HashStream stream(Phase::verifying, total_part_size(parts), checked);
  for (const PartRow& part : parts) {
    UniqueFd file = open_stored_file(part.part_path);
    stream.pump(file.get(), part.part_path, {});
  }
  return stream.finish();
}

}  // namespace

VerifyResult verify_stored_item(const KestrumDB& db, std::int64_t item_id,
                                const ProgressFn& progress, const CancelToken& stop,
                                const std::function<void()>& before_record) {
  const ProgressFn checked = stoppable(progress, stop.stop_token());
  throw_if_stopped(stop.stop_token());
  const auto item = db.get_item(item_id);
  if (!item)
    throw KestrumError("Kestrum item not found");

  // Nothing is recorded once a stop has been requested.
  const auto ready_to_record = [&] {
    if (before_record)
      before_record();
    throw_if_stopped(stop.stop_token());
  };
  FileDigest current;
  try {
    current = hash_stored_bytes(db, *item, checked);
  } catch (const KestrumCancelled&) {
    throw;
  } catch (const KestrumError& error) {
    // The failure is the verification's outcome: it is recorded too, unless
    // the index itself is what failed.
    ready_to_record();
    try {
      db.record_verification(item_id, VerificationResult::error, error.what());
    } catch (const KestrumError&) {
    }
    throw;
  }
  ready_to_record();
  const VerifyResult result{item->sha256 && *item->sha256 == current.sha256, current.sha256};
  // An item removed while it was read has no outcome to record or report.
  if (!db.record_verification(item_id,
                              result.match ? VerificationResult::pass : VerificationResult::fail,
                              result.digest))
    throw KestrumError("Kestrum item not found");
  return result;
}

}  // namespace kestrum
