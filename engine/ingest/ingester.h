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
#include "engine/basics/file_ops.h"
#include "engine/basics/progress.h"
#include "engine/engine_records.h"
#include "engine/identity/os_catalog.h"
#include "engine/origin/sums_search.h"
#include "engine/storing/staging_file.h"
#include "index/kestrum_db.h"
#include "index/records.h"
#include "index/storage_mode.h"

namespace kestrum {

// What an ingest stored for an item that is not recorded yet: its file in
// isos, or its split container with the manifest and parts.
struct StoredImage {
  StorageMode mode = StorageMode::whole;
  std::string path;  // the stored file, or the manifest of a split item
  std::vector<PartRecord> parts;
  std::string container;    // a split item's folder in shards
  UniqueFd container_lock;  // held until recorded, so that no sweep takes it

  // Removes what was stored, as far as it can; never throws.
  void remove() const noexcept;
};

// Brings images into one archive: copies and hashes the source once, stores
// it whole or in parts, checks its origin and records it. The engine's face
// holds one and hands its operations here; import and downloads use it too.
// Every operation runs on the calling thread; several may run at once on
// one Ingester (each works on files of its own private names).
class Ingester {
 public:
  // `split_threshold` is the size above which an image is split (FAT32_LIMIT
  // except in tests), `smallest_split_mb` the smallest split size taken
  // (MIN_SPLIT_MB except in tests); `file_ops` makes the system calls that
  // reach the disk; `catalog` names the system of each image recorded
  // (loaded while the first image is copied); without one, images are
  // recorded without their identity.
  Ingester(std::shared_ptr<const KestrumPaths> paths, std::shared_ptr<const KestrumDB> db,
           Logger logger, std::int64_t split_threshold, std::int64_t smallest_split_mb,
           std::shared_ptr<const FileOps> file_ops, std::shared_ptr<const OsCatalog> catalog);

  // The face's ingest_file and ingest_new_content (kestrum_archive.h): with
  // `store_known` given, content whose digest an item already has is stored
  // only when it answers true. `before_record` as ingest_new_content's.
  // Throws what they throw.
  IngestOutcome ingest_file(const std::string& source_path,
                            const std::optional<std::string>& source_url, std::int64_t split_mb,
                            const ProgressFn& progress, const SumsChoice& sums,
                            const CancelToken& stop, const StoreAgainFn& store_known,
                            const std::function<void()>& before_record = {}) const;

  // The face's download_and_ingest (kestrum_archive.h).
  std::int64_t download_and_ingest(const std::string& url, std::int64_t split_mb,
                                   const ProgressFn& progress, const SumsChoice& sums,
                                   const CancelToken& stop) const;

  // As download_and_ingest, with the image's origin claim made by `origin`
  // (called once the body is complete) instead of the search beside the URL:
  // a caller that has just read and checked the checksum file hands it here.
  std::int64_t download_with_origin(const std::string& url, std::int64_t split_mb,
                                    const ProgressFn& progress,
                                    const std::function<OriginClaim()>& origin,
                                    const CancelToken& stop) const;

  // True when an image of `size` bytes is stored in parts: the one place
  // where whole or split is decided.
  bool splits(std::int64_t size) const { return size > _split_threshold; }

  const KestrumPaths& paths() const { return *_paths; }
  const KestrumDB& db() const { return *_db; }
  const FileOps& file_ops() const { return *_file_ops; }
  void log(const std::string& message) const;

  // Throws "Name too long: {name}" when a file the ingest names after the
  // item name `name` could not be created: the longest is the checksum file
  // with a counter, "{name}_{n}.sha256", which must fit in NAME_MAX bytes.
  static void refuse_long_name(const std::string& name);

  // Throws "Only .iso files are supported in this first build" unless the
  // suffix of `file_name` is ".iso" in any letter case, then the split size
  // refusals of check_split_mb (with the smallest split size given).
  void refuse_unsupported(const std::string& file_name, std::int64_t split_mb) const;

  // The answer of an ingest that never stores content an item already has.
  static bool never_again(const std::string&, std::int64_t) { return false; }

 private:
  // Cuts the bytes of `from` (read from its current offset to its end) into
  // parts of `split_mb` MB in a new container in shards, hashing them on the
  // same read into `digest`. Throws "File changed while it was being
  // ingested: {shown}" when fewer bytes than a split image has were read; on
  // failure nothing of the container stays.
  StoredImage _split(int from, const std::string& shown, const std::string& name,
                     std::int64_t split_mb, FileDigest& digest, const ProgressFn& progress) const;

  // Stores the complete staging copy `staging` (of `digest.size` bytes and
  // that digest) as the item `name`, whole or in parts as splits() says, and
  // records it. The staging copy is gone afterwards unless this throws before
  // storing. With `store_known`, content whose digest an item already has is
  // stored only when it answers true.
  IngestOutcome _store_staged(StagingFile& staging, const std::string& name,
                              const ItemPayload& base, std::int64_t split_mb,
                              const FileDigest& digest, const ProgressFn& progress,
                              const OriginClaim& origin, const std::stop_token& stop,
                              const StoreAgainFn& store_known = {},
                              const std::function<void()>& before_record = {}) const;

  // Records `stored`, already in place, unless `before_record` throws or,
  // with `store_known`, an item has its digest and it answers false: then it
  // is removed again.
  IngestOutcome _record_stored(const StoredImage& stored, const ItemPayload& base,
                               std::int64_t split_mb, const FileDigest& digest,
                               const OriginClaim& origin, const std::stop_token& stop,
                               const StoreAgainFn& store_known,
                               const std::function<void()>& before_record) const;

  // Checks the stored item against `origin` (settle_origin), records it with
  // the payload `base` completed from `stored` and `digest` and with what
  // its image says about itself (kestrum_identity), writes its
  // checksum file and logs "Stored {name} as {mode}". When the check or the
  // index refuses it, what was stored is removed again before the failure
  // passes on, so no image stays unlisted. A stop requested on `stop` before
  // the record is such a failure. With `skip_known`, an item that has the
  // digest when the index is locked to record (one another process recorded
  // meanwhile) makes it remove what it stored and return that item, skipped.
  IngestOutcome _record(const StoredImage& stored, const ItemPayload& base, std::int64_t split_mb,
                        const FileDigest& digest, const OriginClaim& origin,
                        const std::stop_token& stop, bool skip_known) const;

  // What the image of `stored`, in place and not yet recorded, says about
  // itself (kestrum_identity); nullopt when it cannot be read.
  std::optional<IdentityRecord> identify_new(const StoredImage& stored) const;

  const std::shared_ptr<const KestrumPaths> _paths;
  const std::shared_ptr<const KestrumDB> _db;
  const Logger _logger;
  const std::int64_t _split_threshold;
  const std::int64_t _smallest_split_mb;
  const std::shared_ptr<const FileOps> _file_ops;
  const std::shared_ptr<const OsCatalog> _catalog;
};

}  // namespace kestrum
