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
#include "engine/basics/cancel_token.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/progress.h"
#include "engine/ingest/ingester.h"
#include "engine/origin/sums_search.h"
#include "engine/reading/rebuild_verify.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// The storage engine: stores, rebuilds and verifies images of one archive.
// It holds its layout, index and logger for life and caches nothing. Every
// operation runs on the calling thread (the window's job worker), one at a
// time per archive; every failure throws KestrumError with one message, and
// nothing written before a failure is undone.
//
// The four long operations take a cancellation token and look at it between
// blocks: a stop requested there ends the operation within a block, having
// removed what it wrote (staging copy, parts and container, the rebuild's
// private output and the folders it made, a partial download unless the
// stop is for quitting), with nothing recorded in the index, by throwing
// KestrumCancelled. Once the item is recorded, the operation completes.
class KestrumEngine {
 public:
  // Stores the three; touches no file. `split_threshold` is the size above
  // which an image is split; it exists for tests, which cannot afford images
  // above FAT32_LIMIT, and every other caller leaves it at FAT32_LIMIT.
  // `file_ops` makes the system calls by which storing and rebuilding reach
  // the disk (flushes, renames, free space, kernel copies); tests pass one
  // that fails on purpose, everyone else leaves it null for the real calls.
  KestrumEngine(std::shared_ptr<const KestrumPaths> paths, std::shared_ptr<const KestrumDB> db,
                Logger logger, std::int64_t split_threshold = FAT32_LIMIT,
                std::shared_ptr<const FileOps> file_ops = nullptr);

  // Brings the image at `source_path` into the archive: stored whole in isos
  // when it has at most FAT32_LIMIT bytes, else split into parts of
  // `split_mb` MB under shards; records it, writes meta/{name}.sha256 and
  // returns the new item's id. A source that already is tmp/{name} is consumed.
  // Whole or split is decided on the bytes actually read from the source.
  // Safe alongside other processes working on the same archive: the staging
  // copy has a private name, and stored files, containers and checksum files
  // take free names without replacing anything. Staging files that killed
  // processes left in tmp are removed first, and what killed removes and
  // split ingests left (clear_interrupted_work).
  // Throws "Source not found: {path}", "Only .iso files are supported in this
  // first build", "Split size must be an integer >= 1 MB", "Split size is too
  // large", "Name too long: {name}", "Not a regular file: {path}" (all before
  // anything is written), "Not enough free space in {folder}: {needed}
  // needed, {available} available" (the image and INGEST_MARGIN), "File
  // changed while it was being ingested: {path}", or the file system's or
  // index's message. A failure removes the staging copy; a failure to record
  // the item removes what was stored. When an earlier item has the same
  // digest, logs "Same content as item {id} ({name})" after "Stored {name} as
  // {mode}". The digest is also checked against the
  // checksums published beside the source, or named by `sums`
  // (find_sums_locally, settle_origin), and the outcome recorded with the
  // item; a contradicted image is removed and nothing is recorded.
  std::int64_t ingest_file(const std::string& source_path,
                           const std::optional<std::string>& source_url = std::nullopt,
                           std::int64_t split_mb = DEFAULT_SPLIT_MB,
                           const ProgressFn& progress = {}, const SumsChoice& sums = {},
                           const CancelToken& stop = {}) const;

  // As ingest_file (without a source URL), except that when the digest that
  // the ingest computes on its single read of the source is already an
  // item's, nothing is recorded: the staging copy (or the split container)
  // is deleted again and the outcome names that item. `before_record`, when
  // given, is called once the source has been read and stored, before that
  // check and the record: it may wait (so that several ingests running at
  // once record in a given order) or throw, which removes what was stored.
  // Throws as ingest_file.
  IngestOutcome ingest_new_content(const std::string& source_path,
                                   std::int64_t split_mb = DEFAULT_SPLIT_MB,
                                   const ProgressFn& progress = {}, const CancelToken& stop = {},
                                   const std::function<void()>& before_record = {}) const;

  // Fetches `url` (http, https or ftp) into a staging file in tmp for the
  // file name from the URL, then ingests it as ingest_file does with the URL
  // (secrets replaced by "***", redact_url) as source_url and
  // tmp/{file name} as original_path. Throws "Name too long: {file name}"
  // before fetching, the fetcher's message or ingest_file's; whatever the
  // fetch wrote is removed on failure, except that a transfer that broke off
  // (KestrumDownloadInterrupted) or was stopped for quitting keeps its body
  // as a partial download (partial_download.h) when the server gave its
  // length and a validator. A later download of the same URL then logs
  // "Resuming download at {size}", hashes the bytes kept and asks for the
  // rest with Range and If-Range; a server that answers with the whole body
  // starts it over from zero. Another process downloading the same URL at
  // the same time fetches on its own and keeps nothing. The digest is checked
  // against the checksums published in the URL's folder, or named by `sums`
  // (find_sums_online), as ingest_file does.
  std::int64_t download_and_ingest(const std::string& url, std::int64_t split_mb = DEFAULT_SPLIT_MB,
                                   const ProgressFn& progress = {}, const SumsChoice& sums = {},
                                   const CancelToken& stop = {}) const;

  // Writes the item's image as {output_dir}/{name} (creating output_dir with
  // its parents) and returns that path. The image is written under a private
  // name in output_dir and renamed over {name} only once every byte is on
  // the disk, so {name} is never a partial image and an older copy there
  // stays whole until then; a failure removes the private file, and the next
  // rebuild of the name removes those that killed processes left. Throws "Kestrum item not found",
  // "No parts found for split archive", "Refusing to overwrite a file of the
  // archive: {path}", or the file system's message.
  std::string rebuild_item(std::int64_t item_id, const std::string& output_dir,
                           const ProgressFn& progress = {}, const CancelToken& stop = {}) const;

  // Hashes the item's stored bytes (its parts in order, for a split item) and
  // compares with the recorded digest. Writes nothing. Throws "Kestrum item not
  // found", "No parts found for split archive", or the file system's message.
  VerifyResult verify_item(std::int64_t item_id, const ProgressFn& progress = {},
                           const CancelToken& stop = {}) const;

  const std::shared_ptr<const KestrumPaths> paths;
  const std::shared_ptr<const KestrumDB> db;
  const Logger logger;
  // The system calls the engine makes (never null).
  const FileOps& file_ops() const { return *_file_ops; }

 private:
  const std::shared_ptr<const FileOps> _file_ops;
  const Ingester _ingester;
};

}  // namespace kestrum
