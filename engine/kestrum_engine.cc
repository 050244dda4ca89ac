#include "engine/kestrum_engine.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <string_view>
#include <utility>

#include "archive/errors.h"
#include "archive/free_path.h"
#include "archive/path_text.h"
#include "archive/rules.h"
#include "archive/split_size.h"
#include "archive/unicode_text.h"
#include "engine/copy_and_hash.h"
#include "engine/file_ops.h"
#include "engine/free_space.h"
#include "engine/hash_stream.h"
#include "engine/kernel_copy.h"
#include "engine/unique_fd.h"

namespace kestrum {

namespace {

// True when `source` is, after resolving links, the staging path {tmp}/{name}.
// The staging path's folder is resolved and the name joined on, so that a link
// standing at the staging path itself does not count: it is replaced, never
// written through.
bool is_staging_copy(const std::string& source, const std::string& tmp, const std::string& name) {
  const auto real_source = resolved_path(source);
  const auto real_tmp = resolved_path(tmp);
  return real_source && real_tmp && *real_source == join_path(*real_tmp, name);
}

// Makes the staging copy, hashing the source during the copy. The copy
// keeps the source's permission bits and times and is on the disk when this
// returns.
FileDigest stage_copy(const std::string& source_path, const std::string& tmp,
                      const std::string& staging, const ProgressFn& progress) {
  UniqueFd source = open_for_reading(source_path);
  const struct stat source_stat = stat_open_file(source.get(), source_path);
  require_free_space(tmp, source_stat.st_size, staging);
  // Whatever stands at the staging path (a leftover, or a link that could
  // lead back to a file of the user) is replaced, not written through.
  remove_file(staging);
  UniqueFd out = create_file(staging, 0600, true);
  FileDigest digest =
      copy_and_hash(source.get(), source_path, out.get(), staging, source_stat.st_size, progress);
  copy_mode_and_times(out.get(), source_stat, staging);
  sync_file(out.get(), staging);
  return digest;
}

// Hashes a staging copy that is already in place and makes sure it is on the
// disk.
FileDigest hash_in_place(const std::string& staging, const ProgressFn& progress) {
  UniqueFd file = open_for_reading(staging);
  const struct stat st = stat_open_file(file.get(), staging);
  HashStream stream(Phase::hashing, st.st_size, progress);
  stream.pump(file.get(), staging, {});
  FileDigest digest = stream.finish();
  sync_file(file.get(), staging);
  return digest;
}

void flush_file(const std::string& path) {
  UniqueFd file = open_for_reading(path);
  sync_file(file.get(), path);
}

// Moves the staging copy, already on the disk, to the first free name for it
// in isos: a rename, or across file systems a copy with permission bits and
// times followed by deleting the staging copy. Returns the new path text.
std::string move_into_isos(const std::string& staging, const std::string& isos,
                           const std::string& name, std::int64_t size) {
  const std::string destination = unique_path(join_path(isos, name));
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    const int err = errno;
    if (err != EXDEV)
      throw_system_error(err, destination);
    require_free_space(isos, size);
    copy_file_with_metadata(staging, destination, true);
    remove_file(staging);
  }
  sync_directory(isos);
  return destination;
}

// Writes "{digest}  {name}\n" to meta/{name}.sha256, or to the first free
// numbered sibling when an earlier item of the same name holds that file.
void write_checksum_file(const std::string& meta, const std::string& name,
                         const std::string& digest) {
  const std::string path = unique_path(join_path(meta, name + ".sha256"));
  const std::string line = digest + "  " + name + "\n";
  UniqueFd file = create_file(path, 0666, true);
  write_all(file.get(), line.data(), line.size(), path);
  sync_file(file.get(), path);
  file.reset();
  sync_directory(meta);
}

// Room for the "_{n}" that unique_path adds to a taken name: "_" and the
// digits of any 64-bit counter.
constexpr std::size_t COUNTER_ROOM = 1 + 19;
constexpr std::string_view CHECKSUM_SUFFIX = ".sha256";

// Deletes the parts, manifest and container of a split that is not kept.
void discard_split(const SplitResult& split) {
  for (const PartRecord& part : split.parts)
    remove_file(part.part_path);
  remove_file(split.manifest_path);
  const std::string container = parent_path(split.manifest_path);
  if (::rmdir(container.c_str()) != 0 && errno != ENOENT)
    throw_system_error(errno, container);
}

[[noreturn]] void throw_changed(const std::string& path) {
  throw KestrumError("File changed while it was being ingested: " + path);
}

}  // namespace

KestrumEngine::KestrumEngine(std::shared_ptr<const KestrumPaths> paths,
                             std::shared_ptr<const KestrumDB> db, Logger logger,
                             std::int64_t split_threshold)
    : paths(std::move(paths)),
      db(std::move(db)),
      logger(std::move(logger)),
      _split_threshold(split_threshold) {}

void KestrumEngine::_refuse_long_name(const std::string& name) {
  // The item name ends in ".iso", so the other names made from it (stored
  // file, container, parts "{stem}.part{n}", manifest "{stem}.manifest.txt")
  // are no longer than the numbered checksum file.
  if (name.size() + COUNTER_ROOM + CHECKSUM_SUFFIX.size() > NAME_MAX)
    throw KestrumError("Name too long: " + name);
}

std::int64_t KestrumEngine::ingest_file(const std::string& source_path,
                                        const std::optional<std::string>& source_url,
                                        std::int64_t split_mb, const ProgressFn& progress) const {
  return _ingest(source_path, source_url, split_mb, std::nullopt, progress).id;
}

IngestOutcome KestrumEngine::ingest_new_content(const std::string& source_path,
                                                std::int64_t split_mb,
                                                const ProgressFn& progress) const {
  return _ingest(source_path, std::nullopt, split_mb, std::nullopt, progress, true);
}

IngestOutcome KestrumEngine::_ingest(const std::string& source_path,
                                     const std::optional<std::string>& source_url,
                                     std::int64_t split_mb,
                                     const std::optional<FileDigest>& fetched,
                                     const ProgressFn& progress, bool skip_known) const {
  const std::string source_text = normalize_path(source_path);
  const auto source_stat = stat_if_exists(source_path);
  if (!source_stat)
    throw KestrumError("Source not found: " + source_text);

  const std::string file_name = final_component(source_path);
  if (ascii_lower(split_stem_suffix(file_name).suffix) != ".iso") {
    throw KestrumError("Only .iso files are supported in this first build");
  }
  if (split_mb < 1)
    throw KestrumError("Split size must be an integer >= 1 MB");
  if (split_mb > std::numeric_limits<std::int64_t>::max() / BYTES_PER_MB) {
    throw KestrumError("Split size is too large");
  }

  const std::string name = sanitize_name(file_name);
  _refuse_long_name(name);
  const std::string staging = join_path(paths->tmp, name);
  const bool consumed = is_staging_copy(source_path, paths->tmp, name);
  const std::string category = categorize_iso(name);
  const auto log = [this](const std::string& message) {
    if (logger)
      logger(message);
  };

  std::string stored_path;
  std::string mode;
  std::vector<PartRecord> parts;
  FileDigest digest;
  std::optional<std::int64_t> split_size_mb;

  if (fetched && fetched->size != source_stat->st_size)
    throw_changed(source_text);
  if (source_stat->st_size > _split_threshold) {
    // The parts are cut straight from the source: no staging copy is made,
    // and the digest comes from the same single read.
    log("Ingesting " + name + " (" + human_bytes(source_stat->st_size) + ")");
    SplitResult split = _split_and_store(source_path, name, split_mb, consumed, digest, progress);
    if (fetched && fetched->sha256 != digest.sha256)
      throw_changed(source_text);
    if (skip_known) {
      if (const auto known = db->find_by_digest(digest.sha256)) {
        discard_split(split);
        return IngestOutcome{known->id, true};
      }
    }
    stored_path = split.manifest_path;
    mode = "split";
    parts = std::move(split.parts);
    split_size_mb = split_mb;
  } else {
    if (!consumed) {
      digest = stage_copy(source_path, paths->tmp, staging, progress);
    } else if (fetched) {
      digest = *fetched;
      flush_file(staging);
    } else {
      digest = hash_in_place(staging, progress);
    }
    log("Ingesting " + name + " (" + human_bytes(digest.size) + ")");
    if (skip_known) {
      if (const auto known = db->find_by_digest(digest.sha256)) {
        if (!consumed)
          remove_file(staging);
        return IngestOutcome{known->id, true};
      }
    }
    stored_path = move_into_isos(staging, paths->isos, name, digest.size);
    mode = "direct";
  }

  ItemPayload payload(name, stored_path, mode, digest.size);
  payload.source_url = source_url;
  payload.original_path = source_text;
  payload.category = category;
  payload.sha256 = digest.sha256;
  payload.split_size_mb = split_size_mb;
  payload.part_count = static_cast<std::int64_t>(parts.size());
  payload.status = "stored";
  const std::int64_t id = db->add_item_with_parts(payload, parts);

  write_checksum_file(paths->meta, name, digest.sha256);
  log("Stored " + name + " as " + mode);
  if (const auto same = db->find_by_digest(digest.sha256, id))
    log("Same content as item " + std::to_string(same->id) + " (" + same->name + ")");
  return IngestOutcome{id, false};
}

}  // namespace kestrum
