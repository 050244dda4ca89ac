#include "engine/ingest/ingester.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string_view>
#include <utility>

#include "archive/errors.h"
#include "archive/free_path.h"
#include "archive/path_text.h"
#include "archive/rules.h"
#include "archive/split_size.h"
#include "archive/unicode_text.h"
#include "engine/basics/free_space.h"
#include "engine/basics/hash_stream.h"
#include "engine/identity/identify_items.h"
#include "engine/identity/image_reading.h"
#include "engine/origin/provenance.h"
#include "engine/storing/copy_and_hash.h"
#include "engine/storing/interrupted_work.h"
#include "engine/storing/kernel_copy.h"
#include "engine/storing/split_store.h"
#include "index/checksum_file_table.h"
#include "index/identity_table.h"
#include "index/sqlite.h"

namespace kestrum {

namespace {

// True when `source` is, after resolving links, the staging path {tmp}/{name}.
// The staging path's folder is resolved and the name joined on, so that a link
// standing at the staging path itself does not count: it is never taken.
bool is_staging_copy(const std::string& source, const std::string& tmp, const std::string& name) {
  const auto real_source = resolved_path(source);
  const auto real_tmp = resolved_path(tmp);
  return real_source && real_tmp && *real_source == join_path(*real_tmp, name);
}

// Makes the staging copy of the open regular file `source` in tmp, hashing
// it during the copy. The copy keeps the source's times and is on the disk
// when this returns.
FileDigest stage_copy(int source, const std::string& source_text, const struct stat& source_stat,
                      const std::string& tmp, StagingFile& staging, const ProgressFn& progress,
                      const FileOps& ops) {
  require_free_space(tmp, saturating_add(source_stat.st_size, INGEST_MARGIN), ops);
  FileDigest digest = copy_and_hash(source, source_text, staging.fd(), staging.shown(),
                                    source_stat.st_size, progress, ops);
  copy_mode_and_times(staging.fd(), source_stat, staging.shown());
  sync_file(staging.fd(), staging.shown(), ops);
  return digest;
}

// Hashes a staging copy that is already in place and makes sure it is on the
// disk.
FileDigest hash_in_place(const StagingFile& staging, const ProgressFn& progress,
                         const FileOps& ops) {
  const struct stat st = stat_open_file(staging.fd(), staging.shown());
  HashStream stream(Phase::hashing, st.st_size, progress);
  stream.pump(staging.fd(), staging.shown(), {}, ops);
  FileDigest digest = stream.finish();
  sync_file(staging.fd(), staging.shown(), ops);
  return digest;
}

void rewind(int fd, const std::string& shown) {
  if (::lseek(fd, 0, SEEK_SET) != 0)
    throw_system_error(errno, shown);
}

// Moves the staging copy, already on the disk, to the first free name for it
// in isos, taken without replacing anything: a rename, or across file systems
// a copy with permission bits and times, written under a private name in isos
// first. The image gets new_file_mode(), whatever the source's mode or the
// download's private one. Returns the new path text.
std::string move_into_isos(StagingFile& staging, const std::string& isos, const std::string& name,
                           std::int64_t size, const FileOps& ops) {
  set_new_file_mode(staging.fd(), staging.shown());
  const UniqueFd isos_dir = open_directory(isos);
  if (auto stored = staging.publish_new(isos_dir.get(), isos, name, Numbering::before_suffix, ops))
    return *stored;
  require_free_space(isos, saturating_add(size, INGEST_MARGIN), ops);
  StagingFile copy(isos, name, join_path(isos, name), 0600, ops);
  rewind(staging.fd(), staging.shown());
  copy_to_end(staging.fd(), staging.shown(), copy.fd(), copy.shown(), {}, ops);
  copy_mode_and_times(copy.fd(), stat_open_file(staging.fd(), staging.shown()), copy.shown());
  sync_file(copy.fd(), copy.shown(), ops);
  const auto stored = copy.publish_new(isos_dir.get(), isos, name, Numbering::before_suffix, ops);
  if (!stored)  // one folder is one file system
    throw_system_error(EXDEV, join_path(isos, name));
  staging.discard();
  return *stored;
}

// Writes "{digest}  {name}\n" to meta/{name}.sha256, or to the first free
// numbered sibling when an earlier item of the same name holds that file. The
// file appears under its name only once its line is on the disk. Returns the
// path it took.
std::string write_checksum_file(const std::string& meta, const std::string& name,
                                const std::string& digest, const FileOps& ops) {
  const std::string file_name = name + ".sha256";
  const std::string line = digest + "  " + name + "\n";
  StagingFile file(meta, file_name, join_path(meta, file_name), 0666, ops);
  write_all(file.fd(), line.data(), line.size(), file.shown(), ops);
  sync_file(file.fd(), file.shown(), ops);
  const UniqueFd meta_dir = open_directory(meta);
  const auto written =
      file.publish_new(meta_dir.get(), meta, file_name, Numbering::before_suffix, ops);
  if (!written)
    throw_system_error(EXDEV, join_path(meta, file_name));
  return *written;
}

// Removes a split container with everything in it, as far as it can.
void remove_container(const std::string& container) noexcept {
  if (container.empty())
    return;
  std::error_code ignored;
  std::filesystem::remove_all(container, ignored);
}

// Room for the "_{n}" that the free-name rule adds to a taken name: "_" and the
// digits of any 64-bit counter.
constexpr std::size_t COUNTER_ROOM = 1 + 19;
constexpr std::string_view CHECKSUM_SUFFIX = ".sha256";

[[noreturn]] void throw_changed(const std::string& path) {
  throw KestrumError("File changed while it was being ingested: " + path);
}

// Removes what killed processes left in the folders an ingest writes into:
// staging files, and the files of removes and split ingests cut short;
// what live processes hold is left alone.
void remove_leftovers(const KestrumPaths& paths, const KestrumDB& db) {
  for (const std::string* folder : {&paths.tmp, &paths.isos, &paths.meta})
    remove_stale_staging(*folder);
  clear_interrupted_work(paths, db);
}

}  // namespace

// What the image just stored says about itself, read from its stored
// files; nullopt when they cannot be read, which leaves the item to be
// identified later.
std::optional<IdentityRecord> Ingester::identify_new(const StoredImage& stored) const {
  std::vector<ByteSource> sources;
  if (stored.mode == StorageMode::whole) {
    sources.push_back(ByteSource{stored.path, 0, true});
  } else {
    for (const PartRecord& part : stored.parts)
      sources.push_back(ByteSource{part.part_path, part.part_size, false});
  }
  try {
    IdentityRecord identity = read_image_identity(sources, *_file_ops);
    identity.os = _catalog->identify(identity);
    identity.identified_at = utc_now();
    return identity;
  } catch (const KestrumError&) {
    return std::nullopt;
  }
}

void StoredImage::remove() const noexcept {
  if (mode == StorageMode::whole)
    ::unlink(path.c_str());
  else
    remove_container(container);
}

Ingester::Ingester(std::shared_ptr<const KestrumPaths> paths, std::shared_ptr<const KestrumDB> db,
                   Logger logger, std::int64_t split_threshold, std::int64_t smallest_split_mb,
                   std::shared_ptr<const FileOps> file_ops,
                   std::shared_ptr<const OsCatalog> catalog)
    : _paths(std::move(paths)),
      _db(std::move(db)),
      _logger(std::move(logger)),
      _split_threshold(split_threshold),
      _smallest_split_mb(smallest_split_mb),
      _file_ops(file_ops ? std::move(file_ops) : std::make_shared<const FileOps>()),
      _catalog(std::move(catalog)) {}

void Ingester::refuse_long_name(const std::string& name) {
  // The item name ends in ".iso", so the other names made from it (stored
  // file, container, parts "{stem}.part{n}", manifest "{stem}.manifest.txt")
  // are no longer than the numbered checksum file.
  if (name.size() + COUNTER_ROOM + CHECKSUM_SUFFIX.size() > NAME_MAX)
    throw KestrumError("Name too long: " + name);
}

void Ingester::refuse_unsupported(const std::string& file_name, std::int64_t split_mb) const {
  if (ascii_lower(split_stem_suffix(file_name).suffix) != ".iso")
    throw KestrumError("Only .iso files are supported in this first build");
  check_split_mb(split_mb, _smallest_split_mb);
}

void Ingester::log(const std::string& message) const {
  if (_logger)
    _logger(message);
}

IngestOutcome Ingester::ingest_file(const std::string& source_path,
                                    const std::optional<std::string>& source_url,
                                    std::int64_t split_mb, const ProgressFn& progress,
                                    const SumsChoice& sums, const CancelToken& cancel,
                                    const StoreAgainFn& store_known,
                                    const std::function<void()>& before_record) const {
  const std::stop_token& stop = cancel.stop_token();
  const ProgressFn checked = stoppable(progress, stop);
  throw_if_stopped(stop);
  // Existence is tested on the text the message names, so "x.iso/" finds
  // the file x.iso.
  const std::string source_text = normalize_path(source_path);
  if (!stat_if_exists(source_text))
    throw KestrumError("Source not found: " + source_text);
  const std::string file_name = final_component(source_text);
  refuse_unsupported(file_name, split_mb);
  const std::string name = sanitize_name(file_name);
  refuse_long_name(name);
  struct stat source_stat {};
  UniqueFd source = open_regular_file(source_text, source_stat, *_file_ops);
  const OriginClaim origin = find_sums_locally(source_text, sums);
  // The system database loads while the image is copied.
  if (_catalog)
    _catalog->preload();
  remove_leftovers(*_paths, *_db);

  ItemPayload payload(name, "", "", 0);
  payload.source_url = source_url;
  payload.original_path = source_text;
  payload.category = categorize_iso(name);

  // A source that is itself tmp/{name} is taken over as the staging copy.
  const std::string staging_path = join_path(_paths->tmp, name);
  std::optional<StagingFile> staging =
      is_staging_copy(source_text, _paths->tmp, name)
          ? StagingFile::adopt(_paths->tmp, name, source_stat, staging_path, file_ops())
          : std::nullopt;

  if (splits(source_stat.st_size)) {
    // The parts are cut straight from the source: no staging copy is made,
    // and the digest comes from the same single read.
    log("Ingesting " + name + " (" + human_bytes(source_stat.st_size) + ")");
    const int from = staging ? staging->fd() : source.get();
    const std::string& from_text = staging ? staging->shown() : source_text;
    FileDigest digest;
    StoredImage stored = _split(from, from_text, name, split_mb, digest, checked);
    if (staging)
      staging->discard();
    source.reset();
    return _record_stored(stored, payload, split_mb, digest, origin, stop, store_known,
                          before_record);
  }

  FileDigest digest;
  if (staging) {
    digest = hash_in_place(*staging, checked, *_file_ops);
  } else {
    staging.emplace(_paths->tmp, name, staging_path, 0600, file_ops());
    digest = stage_copy(source.get(), source_text, source_stat, _paths->tmp, *staging, checked,
                        *_file_ops);
  }
  source.reset();
  return _store_staged(*staging, name, payload, split_mb, digest, checked, origin, stop,
                       store_known, before_record);
}

StoredImage Ingester::_split(int from, const std::string& shown, const std::string& name,
                             std::int64_t split_mb, FileDigest& digest,
                             const ProgressFn& progress) const {
  StoredImage stored;
  stored.mode = StorageMode::split;
  try {
    SplitResult split = split_and_store(from, shown, _paths->shards, name, split_mb, digest,
                                        stored.container, progress, *_file_ops);
    stored.path = std::move(split.manifest_path);
    stored.parts = std::move(split.parts);
    stored.container_lock = std::move(split.container_lock);
    // Split or not follows the bytes read: a source that shrank to the
    // threshold or below while it was read is not stored as parts.
    if (!splits(digest.size))
      throw_changed(shown);
  } catch (...) {
    remove_container(stored.container);
    throw;
  }
  return stored;
}

IngestOutcome Ingester::_store_staged(StagingFile& staging, const std::string& name,
                                      const ItemPayload& base, std::int64_t split_mb,
                                      const FileDigest& digest, const ProgressFn& progress,
                                      const OriginClaim& origin, const std::stop_token& stop,
                                      const StoreAgainFn& store_known,
                                      const std::function<void()>& before_record) const {
  log("Ingesting " + name + " (" + human_bytes(digest.size) + ")");
  if (before_record)
    before_record();
  // Content an item already has is not stored again when the caller asks so;
  // the staging copy goes (an adopted source gets its name back).
  const auto known = store_known ? _db->find_by_digest(digest.sha256) : std::nullopt;
  if (known && !store_known(name, known->id))
    return IngestOutcome{known->id, true};
  StoredImage stored;
  if (splits(digest.size)) {
    // More bytes than the threshold were staged: they are cut into parts
    // from the staging copy, whatever size the source claimed.
    rewind(staging.fd(), staging.shown());
    FileDigest again;
    stored = _split(staging.fd(), staging.shown(), name, split_mb, again, progress);
    if (again.sha256 != digest.sha256) {
      stored.remove();
      throw_changed(staging.shown());
    }
    staging.discard();
  } else {
    stored.path = move_into_isos(staging, _paths->isos, name, digest.size, *_file_ops);
  }
  // Content that was new when looked for is looked for again as it is recorded.
  return _record(stored, base, split_mb, digest, origin, stop, store_known && !known);
}

IngestOutcome Ingester::_record_stored(const StoredImage& stored, const ItemPayload& base,
                                       std::int64_t split_mb, const FileDigest& digest,
                                       const OriginClaim& origin, const std::stop_token& stop,
                                       const StoreAgainFn& store_known,
                                       const std::function<void()>& before_record) const {
  try {
    if (before_record)
      before_record();
  } catch (...) {
    stored.remove();
    throw;
  }
  std::optional<ListRow> known;
  try {
    known = store_known ? _db->find_by_digest(digest.sha256) : std::nullopt;
    if (known && !store_known(base.name, known->id)) {
      stored.remove();
      return IngestOutcome{known->id, true};
    }
  } catch (...) {
    stored.remove();
    throw;
  }
  return _record(stored, base, split_mb, digest, origin, stop, store_known && !known);
}

IngestOutcome Ingester::_record(const StoredImage& stored, const ItemPayload& base,
                                std::int64_t split_mb, const FileDigest& digest,
                                const OriginClaim& origin, const std::stop_token& stop,
                                bool skip_known) const {
  ItemPayload payload = base;
  payload.stored_path = stored.path;
  payload.storage_mode = storage_mode_text(stored.mode);
  payload.file_size = digest.size;
  payload.sha256 = digest.sha256;
  if (stored.mode == StorageMode::split) {
    payload.split_size_mb = split_mb;
    payload.part_count = static_cast<std::int64_t>(stored.parts.size());
  }
  AddOutcome added;
  OriginProof proof;
  // What was stored for an item that is not recorded goes again, and with it
  // the evidence kept for it, which would be nobody's.
  const auto unstore = [&] {
    stored.remove();
    for (const auto& kept : {proof.record.kept_sums_path, proof.record.kept_signature_path}) {
      if (kept)
        ::unlink(kept->c_str());
    }
  };
  try {
    throw_if_stopped(stop);
    // The digest is known only now, after the single read; an image that its
    // publisher contradicts is removed like one the index refuses.
    proof = settle_origin(
        origin, *payload.sha256, *_paths, payload.name, payload.stored_path, stored.parts,
        [this](const std::string& message) { log(message); }, file_ops());
    const auto origin_rows = record_origin(proof);
    const std::optional<IdentityRecord> identity = _catalog ? identify_new(stored) : std::nullopt;
    const auto also = [&](sqlite::Connection& connection, std::int64_t new_id) {
      origin_rows(connection, new_id);
      if (identity)
        insert_identity(connection, new_id, *identity);
    };
    // Known content is decided again under the index's write lock: another
    // process may have recorded the same image since it was looked for.
    added = skip_known ? _db->add_item_unless_known(payload, stored.parts, also)
                       : AddOutcome{_db->add_item_with_parts(payload, stored.parts, also), true};
  } catch (...) {
    unstore();
    throw;
  }
  if (!added.added) {
    unstore();
    return IngestOutcome{added.id, true};
  }
  const std::int64_t id = added.id;
  // Written after the record, so that an ingest killed in between leaves an
  // item without a checksum file rather than a checksum file without an item;
  // the record of which file it is comes last.
  const std::string checksum =
      write_checksum_file(_paths->meta, payload.name, *payload.sha256, *_file_ops);
  record_checksum_file(*_db, id, checksum);
  log("Stored " + payload.name + " as " + payload.storage_mode);
  if (const auto same = _db->find_by_digest(*payload.sha256, id))
    log("Same content as item " + std::to_string(same->id) + " (" + same->name + ")");
  return IngestOutcome{id, false};
}

}  // namespace kestrum
