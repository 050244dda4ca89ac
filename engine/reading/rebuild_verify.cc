#include "engine/reading/rebuild_verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/free_space.h"
#include "engine/basics/hash_stream.h"
#include "engine/engine_records.h"
#include "engine/reading/stored_bytes.h"
#include "engine/reading/written_bytes_hasher.h"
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

// Removes the empty folders `created` (outermost first), innermost first.
// rmdir takes only empty folders: whatever another process put there stays.
void remove_folders(const std::vector<std::string>& created) {
  for (auto made = created.rbegin(); made != created.rend(); ++made)
    ::rmdir(made->c_str());
}

// The item's sources in order (stored_sources).
std::vector<ByteSource> sources_of(const KestrumDB& db, const ItemRow& item) {
  return stored_sources(item, db.get_parts(item.id));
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
    created = make_directories(folder, ops);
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

// Throws when the stored file `in` (named `path`), of which `got` bytes
// were copied, holds other than the `recorded` bytes: "Stored file is
// shorter than recorded: {path} ({got} of {recorded} bytes)", or "Stored
// file is longer than recorded: {path} (more than {recorded} bytes)" when a
// byte follows them.
void refuse_other_size(int in, const std::string& path, std::int64_t got, std::int64_t recorded,
                       const FileOps& ops) {
  if (got < recorded)
    throw KestrumError("Stored file is shorter than recorded: " + path + " (" +
                       std::to_string(got) + " of " + std::to_string(recorded) + " bytes)");
  std::byte next;
  if (read_some(in, &next, 1, path, ops) > 0)
    throw KestrumError("Stored file is longer than recorded: " + path + " (more than " +
                       std::to_string(recorded) + " bytes)");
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
    throw item_not_found(item_id);
  const std::string output = join_path(output_dir, item->name);
  std::vector<ByteSource> sources;
  try {
    sources = sources_of(db, *item);
  } catch (const KestrumError&) {
    make_directories(output_dir, ops);  // the failure comes after the folder is made
    throw;
  }
  // An image file may be the output itself, which the same-file check below
  // refuses with its own message.
  refuse_archive_target(db, output, sources.front().image_file ? sources.front().path : "");
  StoredBytesReader reader(sources, ops);
  // An image file is opened and checked before anything is made.
  const auto image = reader.image_file_stat();
  if (image)
    refuse_same_file(*image, reader.current_path(), output);
  const std::int64_t total = reader.total_size();
  // An older copy under the name stays until the new one is complete, so
  // its room does not count.
  const auto made = prepare_output_folder(output_dir, total, ops);
  try {
    remove_stale_staging(output_dir, item->name);
    StagingFile out(output_dir, item->name, output, 0600, ops);
    // Hashes the private file as it is written, beside the copy and the flush.
    WrittenBytesHasher written(out.fd(), output, ops);
    std::int64_t before = 0;
    for (std::size_t n = 0; n < sources.size(); ++n, reader.next_source()) {
      const int in = reader.current();
      // A whole item's file holds the image, recorded as the item's size.
      const std::int64_t recorded = image ? item->file_size : sources[n].recorded_size;
      const std::int64_t got = copy_at_most(
          in, reader.current_path(), out.fd(), output, recorded,
          [&](std::int64_t done) {
            written.written_up_to(before + done);
            report(checked, Phase::rebuilding, before + done, total);
          },
          ops);
      refuse_other_size(in, reader.current_path(), got, recorded, ops);
      before += got;
    }
    if (before != item->file_size)
      throw KestrumError("The parts of " + item->name + " hold " + std::to_string(before) +
                         " bytes, " + std::to_string(item->file_size) + " recorded");
    if (image)
      copy_mode_and_times(out.fd(), *image, output);
    // The stored image may carry a mode from before modes were made one, and
    // parts carry their own.
    set_new_file_mode(out.fd(), output);
    sync_file(out.fd(), output, ops);
    const FileDigest digest = written.finish();
    if (item->sha256 && digest.sha256 != *item->sha256)
      throw KestrumMismatch("The rebuilt image of " + item->name +
                                " does not match the recorded SHA-256: " + digest.sha256,
                            digest.sha256);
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
FileDigest hash_stored_bytes(const KestrumDB& db, const ItemRow& item, const ProgressFn& checked,
                             const FileOps& ops, std::size_t stream_blocks) {
  StoredBytesReader reader(sources_of(db, item), ops);
  HashStream stream(Phase::verifying, reader.total_size(), checked, stream_blocks);
  for (int in; (in = reader.current()) >= 0; reader.next_source())
    stream.pump(in, reader.current_path(), {}, ops);
  return stream.finish();
}

}  // namespace

VerifyResult verify_stored_item(const KestrumDB& db, std::int64_t item_id,
                                const ProgressFn& progress, const CancelToken& stop,
                                const FileOps& ops, const std::function<void()>& before_record,
                                std::size_t stream_blocks) {
  const ProgressFn checked = stoppable(progress, stop.stop_token());
  throw_if_stopped(stop.stop_token());
  const auto item = db.get_item(item_id);
  if (!item)
    throw item_not_found(item_id);

  // Nothing is recorded once a stop has been requested.
  const auto ready_to_record = [&] {
    if (before_record)
      before_record();
    throw_if_stopped(stop.stop_token());
  };
  FileDigest current;
  try {
    current = hash_stored_bytes(db, *item, checked, ops, stream_blocks);
  } catch (const KestrumCancelled&) {
    throw;
  } catch (const KestrumError& error) {
    // The failure is the verification's outcome: it is recorded too, unless
    // the index itself is what failed.
    ready_to_record();
    bool recorded = true;
    try {
      recorded = db.record_verification(item_id, VerificationResult::error, error.what());
    } catch (const KestrumError&) {
    }
    // Files that went while they were read went with their item.
    if (!recorded)
      throw item_not_found(item_id);
    throw;
  }
  ready_to_record();
  const VerifyResult result{item->sha256 && *item->sha256 == current.sha256, current.sha256};
  // An item removed while it was read has no outcome to record or report.
  if (!db.record_verification(item_id,
                              result.match ? VerificationResult::pass : VerificationResult::fail,
                              result.digest))
    throw item_not_found(item_id);
  return result;
}

RebuildResult rebuild_checked(const KestrumDB& db, std::int64_t item_id,
                              const std::string& output_dir, const ProgressFn& progress,
                              const CancelToken& stop, const FileOps& ops) {
  RebuildResult result;
  try {
    result.path = rebuild_stored_item(db, item_id, output_dir, progress, stop, ops);
    // The rebuild compared what it wrote with the recorded digest.
    const auto item = db.get_item(item_id);
    result.match = true;
    result.digest = item ? item->sha256.value_or("") : "";
  } catch (const KestrumMismatch& mismatch) {
    result.path = output_dir;
    result.digest = mismatch.digest();
    result.message = mismatch.what();
  }
  return result;
}

}  // namespace kestrum
