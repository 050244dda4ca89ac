#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/constants.h"
#include "archive/layout.h"
#include "archive/sha256.h"
#include "engine/progress.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// Receives one activity message; may throw, and the engine does not catch it.
using Logger = std::function<void(const std::string&)>;

// What a split leaves: the manifest's path and the parts in order.
struct SplitResult {
  std::string manifest_path;
  std::vector<PartRecord> parts;
};

// What a verification finds: whether the digest of the bytes stored now equals
// the recorded one, and that current digest.
struct VerifyResult {
  bool match = false;
  std::string digest;
};

// What an ingest that skips content already in the archive did: `skipped`
// tells whether the image was left out, and `id` is the new item or, when
// skipped, the existing item with the same digest.
struct IngestOutcome {
  std::int64_t id = 0;
  bool skipped = false;
};

// The storage engine: stores, rebuilds and verifies images of one archive.
// It holds its layout, index and logger for life and caches nothing. Every
// operation runs on the calling thread (the window's job worker), one at a
// time per archive; every failure throws KestrumError with one message, and
// nothing written before a failure is undone.
class KestrumEngine {
 public:
  // Stores the three; touches no file. `split_threshold` is the size above
  // which an image is split; it exists for tests, which cannot afford images
  // above FAT32_LIMIT, and every other caller leaves it at FAT32_LIMIT.
  KestrumEngine(std::shared_ptr<const KestrumPaths> paths, std::shared_ptr<const KestrumDB> db,
                Logger logger, std::int64_t split_threshold = FAT32_LIMIT);

  // Brings the image at `source_path` into the archive: stored whole in isos
  // when it has at most FAT32_LIMIT bytes, else split into parts of
  // `split_mb` MB under shards; records it, writes meta/{name}.sha256 and
  // returns the new item's id. A source that already is tmp/{name} is consumed.
  // When an earlier item has the same digest, logs "Same content as item
  // {id} ({name})" after "Stored {name} as {mode}".
  // Throws "Source not found: {path}", "Only .iso files are supported in this
  // first build", "Split size must be an integer >= 1 MB", "Split size is too
  // large", "Name too long: {name}" (all before anything is written), "Not
  // enough free space in {folder}: {needed} needed, {available} available",
  // or the file system's or index's message.
  std::int64_t ingest_file(const std::string& source_path,
                           const std::optional<std::string>& source_url = std::nullopt,
                           std::int64_t split_mb = DEFAULT_SPLIT_MB,
                           const ProgressFn& progress = {}) const;

  // As ingest_file (without a source URL), except that when the digest that
  // the ingest computes on its single read of the source is already an
  // item's, nothing is recorded: the staging copy (or the split container)
  // is deleted again and the outcome names that item. Throws as ingest_file.
  IngestOutcome ingest_new_content(const std::string& source_path,
                                   std::int64_t split_mb = DEFAULT_SPLIT_MB,
                                   const ProgressFn& progress = {}) const;

  // Fetches `url` (http, https or ftp) into tmp/{file name from the URL}, then
  // ingests that file with the URL (password replaced by "***") as source_url.
  // Throws "Name too long: {file name}" before fetching, the fetcher's message
  // ("Unsupported URL scheme: {scheme}", "Download failed: ...") or
  // ingest_file's.
  std::int64_t download_and_ingest(const std::string& url, std::int64_t split_mb = DEFAULT_SPLIT_MB,
                                   const ProgressFn& progress = {}) const;

  // Writes the item's image as {output_dir}/{name} (creating output_dir with
  // its parents) and returns that path. Throws "Kestrum item not found",
  // "No parts found for split archive", "Refusing to overwrite a file of the
  // archive: {path}", or the file system's message.
  std::string rebuild_item(std::int64_t item_id, const std::string& output_dir,
                           const ProgressFn& progress = {}) const;

  // Hashes the item's stored bytes (its parts in order, for a split item),
  // compares with the recorded digest and records the outcome (time, PASS or
  // FAIL, digest) in the index; writes no file. Throws "Kestrum item not
  // found", "No parts found for split archive", or the file system's or
  // index's message; a verification that throws is not recorded.
  VerifyResult verify_item(std::int64_t item_id, const ProgressFn& progress = {}) const;

  const std::shared_ptr<const KestrumPaths> paths;
  const std::shared_ptr<const KestrumDB> db;
  const Logger logger;

 private:
  // ingest_file's work. `fetched` is the size and digest of a file that a
  // download has just hashed on the way in; the ingest then does not read it
  // again to hash it.
  // With `skip_known`, content whose digest an item already has is not
  // stored (see ingest_new_content).
  IngestOutcome _ingest(const std::string& source_path,
                        const std::optional<std::string>& source_url, std::int64_t split_mb,
                        const std::optional<FileDigest>& fetched, const ProgressFn& progress,
                        bool skip_known = false) const;

  // Cuts the file at `source_path` into parts of `split_mb` MB inside a fresh
  // container under shards named after the stem of the item name `name`,
  // writes the manifest, flushes parts, manifest and folders to the disk, and
  // deletes the source when `consume` is set. The source is read once;
  // `streamed` receives the size and SHA-256 of the bytes read. Fails early,
  // writing nothing, when shards lacks the space.
  SplitResult _split_and_store(const std::string& source_path, const std::string& name,
                               std::int64_t split_mb, bool consume, FileDigest& streamed,
                               const ProgressFn& progress) const;

  // Throws "Name too long: {name}" when a file the ingest names after the
  // item name `name` could not be created: the longest is the checksum file
  // with a counter, "{name}_{n}.sha256", which must fit in NAME_MAX bytes.
  static void _refuse_long_name(const std::string& name);

  // Throws "Refusing to overwrite a file of the archive: {output}" when
  // `output` is, after resolving links, a stored image, manifest or part that
  // the index records, other than `own_whole_file` (a whole item's own stored
  // file, which the copy itself refuses as the same file).
  void _refuse_archive_target(const std::string& output, const std::string& own_whole_file) const;

  const std::int64_t _split_threshold;
};

}  // namespace kestrum
