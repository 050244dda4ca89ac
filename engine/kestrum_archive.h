#pragma once

// The face of the engine: the one archive object, opened once, and what it
// takes and returns (engine_records.h); the calls that need no open archive
// are in engine_calls.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/constants.h"
#include "archive/layout.h"
#include "engine/engine_calls.h"
#include "engine/engine_records.h"

namespace kestrum {

class DriveSystem;
class IndexVersion;
class Ingester;
class KestrumArchive;
class KestrumDB;
class OsCatalog;

// What an opening has built so far: the layout first, then the archive (a
// piece not built yet is null). Any thread may read it.
struct OpeningState {
  std::shared_ptr<const KestrumPaths> paths;
  std::shared_ptr<const KestrumArchive> archive;
};

// Makes the logger of the archive, given its layout.
using LoggerFor = std::function<Logger(const KestrumPaths&)>;

// Told of the pieces built so far each time one more exists (layout, then
// archive), so that a caller can put each in place as soon as it exists.
using OpeningStep = std::function<void(const OpeningState&)>;

// Notices the changes that any connection (another process, or a job of
// this one) commits to the index file of an archive: it keeps one read-only
// connection of its own and asks SQLite's data version, which moves with
// every such commit. An index file replaced by another (a recovered index)
// counts as a change, and the check moves on to the new file. Never creates
// or changes the file. One thread at a time.
class IndexChanges {
 public:
  // Watches the index file at `db_path`. Never throws: a file that cannot
  // be opened is watched only for its replacement.
  explicit IndexChanges(std::string db_path);
  ~IndexChanges();
  IndexChanges(const IndexChanges&) = delete;
  IndexChanges& operator=(const IndexChanges&) = delete;

  // True when the index has changed since this object was made or last
  // asked. Never throws: a file that cannot be read at the moment has not
  // changed.
  bool changed();

 private:
  // (Re)opens the connection on the file now at the watched path; without
  // one the check waits for the file to be replaced.
  void _open();

  std::string _path;
  std::unique_ptr<IndexVersion> _version;  // null while the file cannot be opened
  std::optional<std::int64_t> _seen;
  // The watched file's identity (device and inode), to notice its replacement.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> _file;
};

// One archive, opened once: everything the front ends do with it, its drives
// and its media, and everything they read of its index. It holds the
// archive's layout, index, file-system seam and logger for life and caches
// nothing; copies share them. Every method runs on the
// calling thread (the window's job worker), one operation at a time per
// archive, unless its comment names the threads it adds.
//
// Failures. Every failure throws KestrumError with one message, a stop
// KestrumCancelled; what a logger, sink or progress function passed in
// throws is passed on. What an operation has recorded in the index stays;
// what it wrote for something not yet recorded is removed:
// - ingest and download: the staging copy, the stored image or parts and
//   container, and the fetched body (a broken-off or quitting download keeps
//   its partial body for a resume); once the item is recorded, the ingest
//   completes;
// - rebuild: the private output file (on a stop also the folders it made),
//   so the named image is whole or untouched;
// - media sync: on a stop, the partial copy of the item being copied;
// - operations over many items (import, verify all, recover, media sync and
//   scan): the items finished before stay recorded;
// - remove: the index rows go first, then the files; a file that cannot be
//   deleted is left for the next opening to delete, never an item naming
//   missing files;
// - a drive write cannot be undone: a failure or stop leaves what was
//   written on the drive (PartialImageCancelled says so), and an attempt
//   that got the drive open, confirmed as the one shown, is recorded; one
//   refused before writes nothing and is not.
// Methods that only read write nothing (a verification records its outcome).
//
// The long operations take a cancellation token and look at it between
// blocks: a stop requested there ends the operation within a block, with the
// removals above, by throwing KestrumCancelled.
class KestrumArchive {
 public:
  // Stores the three; touches no file. `options` says where the drives come
  // from and, for tests, the rest.
  KestrumArchive(std::shared_ptr<const KestrumPaths> paths, std::shared_ptr<const KestrumDB> db,
                 Logger logger, EngineOptions options = {});

  // Opens the archive at the root text `root` (taken as it is): builds its
  // layout; for ArchiveUse::existing and read_only, throws KestrumError("No
  // archive at {root}") when the root holds no index, before creating
  // anything; except for read_only, creates the folders that are missing; for
  // ArchiveUse::create, removes what interrupted work left behind (staging
  // files and old partial downloads, then, once the index is open, what killed
  // removes and split ingests left); then opens the index (creating it when
  // missing) and builds the archive with the logger `logger_for` makes. For
  // ArchiveUse::create, items stored before identities were kept are then
  // identified, a bounded number per opening. Throws the failure of a step,
  // after `step` has seen the pieces built before it. The archive takes
  // `options` (where its drives come from, for tests what they inject); a
  // machine without a drive service opens it all the same. Any thread.
  static std::shared_ptr<const KestrumArchive> open(const std::string& root, ArchiveUse use,
                                                    const LoggerFor& logger_for,
                                                    const OpeningStep& step = {},
                                                    EngineOptions options = {});

  // The archive's layout (its root is paths().base).
  const std::shared_ptr<const KestrumPaths>& paths() const { return _paths; }

  // --- Reading the index. Each reads only the index; throws its message.
  // Any thread. ---

  // Every item, most recently updated first.
  std::vector<ListRow> list_items() const;
  // The item with `item_id`, or nullopt when the index has no such item;
  // its parts in recording order (none for an item stored whole).
  std::optional<ItemRow> get_item(std::int64_t item_id) const;
  std::vector<PartRow> get_parts(std::int64_t item_id) const;
  // Each item's last verification, proof and media count, by item id; an
  // item not in the map was never verified, is not proven and is on no medium.
  std::unordered_map<std::int64_t, ItemGlance> glances() const;
  // Calls `each` for every item with everything the index records about it,
  // in list order, a page at a time without holding a lock between pages;
  // what `each` throws passes through.
  void for_each_listed_item(const std::function<void(const ListedItem&)>& each) const;
  // Everything the index records about the item with `item_id`, read at one
  // moment, or nullopt when there is no such item.
  std::optional<ListedItem> listed_item(std::int64_t item_id) const;
  // The whole detail text of `item` as the window's detail pane and `kestrum
  // show` present it: its fields, its state lines, its published-checksum
  // lines, "Last Written:" and "On Media:".
  std::string detail_text(const ItemRow& item, const std::vector<PartRow>& parts) const;
  // The item's recorded identity, or nullopt when it has none yet; every
  // recorded identity by item id.
  std::optional<IdentityRecord> identity_of(std::int64_t item_id) const;
  std::map<std::int64_t, IdentityRecord> identities() const;
  // A watch of the index's changes, from now on (IndexChanges).
  std::unique_ptr<IndexChanges> watch_changes() const;

  // --- Registered media. Each reads or writes only the index. ---

  // Every registered medium, by name; the one named `name`, or nullopt.
  std::vector<MediumRecord> media() const;
  std::optional<MediumRecord> medium_named(const std::string& name) const;
  // The registered medium named `name` and where it is mounted now. Throws
  // KestrumError "No medium named {name}" or "Medium {name} is not mounted".
  std::pair<MediumRecord, MountedMedium> mounted_medium(const std::string& name) const;
  // How many images are recorded on the medium with `medium_id`.
  std::int64_t placement_count(std::int64_t medium_id) const;
  // Where the item has been placed, by medium name.
  std::vector<PlacementRecord> placements_of(std::int64_t item_id) const;
  // Registers `medium` (its id is ignored) and returns its id. Throws
  // "A medium named {name} is already registered" or "The medium {name}
  // already carries this UUID" (media_table.h).
  std::int64_t add_medium(const MediumRecord& medium) const;
  // Forgets the medium named `name` and its placements; false when none.
  bool remove_medium(const std::string& name) const;
  // Records the sizes and the time `medium` was last seen.
  void update_medium_seen(const MediumRecord& medium) const;

  // --- Operations ---

  // Sends `message` to the engine's logger, when it has one; throws what the
  // logger throws.
  void log(const std::string& message) const;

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
  // first build", "Split size must be an integer >= 100 MB", "Split size must
  // be an integer <= 4095 MB" (check_split_mb), "Name too long: {name}", "Not a regular file:
  // {path}" (all before anything is written), "Not enough free space in {folder}: {needed} needed,
  // {available} available" (the image and INGEST_MARGIN), "File changed while it was being
  // ingested: {path}", or the file system's or index's message. A failure removes the staging copy;
  // a failure to record the item removes what was stored. When an earlier item has the same digest,
  // logs "Same content as item {id} ({name})" after "Stored {name} as {mode}". The digest is also
  // checked against the checksums published beside the source, or named by `sums`
  // (find_sums_locally, settle_origin), and the outcome recorded with the
  // item; a contradicted image is removed and nothing is recorded.
  std::int64_t ingest_file(const std::string& source_path,
                           const std::optional<std::string>& source_url = std::nullopt,
                           std::int64_t split_mb = DEFAULT_SPLIT_MB,
                           const ProgressFn& progress = {}, const SumsChoice& sums = {},
                           const CancelToken& stop = {}) const;

  // As ingest_file (without a source URL), except that when the image's
  // digest is already an item's, `store_again` is asked on the calling
  // thread (before the image is stored, or for an image cut into parts on
  // its single read, before it is recorded); unless it answers true, what was
  // written is removed and the outcome names that item as skipped. Without
  // `store_again` the answer is no. Throws as ingest_file, or what
  // `store_again` throws (removing what was written).
  IngestOutcome ingest_file_asking(const std::string& source_path, std::int64_t split_mb,
                                   const ProgressFn& progress, const SumsChoice& sums,
                                   const CancelToken& stop, const StoreAgainFn& store_again) const;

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
  // rebuild of the name removes those that killed processes left. Throws "Kestrum item not found:
  // {id}" (not_found), "No parts found for split archive", "Refusing to overwrite a file of the
  // archive: {path}", "Stored file is shorter than recorded: {path} ({got} of
  // {recorded} bytes)", "Stored file is longer than recorded: {path} (more
  // than {recorded} bytes)", "The parts of {name} hold {n} bytes, {recorded}
  // recorded", "The rebuilt image of {name} does not match the recorded
  // SHA-256: {digest}" (nothing is published then), or the file system's
  // message. The image is hashed as it is written, on a thread of its own.
  std::string rebuild_item(std::int64_t item_id, const std::string& output_dir,
                           const ProgressFn& progress = {}, const CancelToken& stop = {}) const;

  // As rebuild_item, but a rebuilt image whose digest is not the recorded
  // one is no exception: nothing is published and the result says so, with
  // the digest found and rebuild_item's message. Throws as rebuild_item
  // otherwise.
  RebuildResult rebuild_checked(std::int64_t item_id, const std::string& output_dir,
                                const ProgressFn& progress = {},
                                const CancelToken& stop = {}) const;

  // Hashes the item's stored bytes (its parts in order, for a split item) and
  // compares with the recorded digest, recording the outcome. Writes no
  // file. Throws "Kestrum item not found: {id}" (not_found), "No parts found for split
  // archive", or the file system's message.
  VerifyResult verify_item(std::int64_t item_id, const ProgressFn& progress = {},
                           const CancelToken& stop = {}) const;

  // Removes the item and its files and returns its name (remove_item.h):
  // the index rows go first, then the files, so a failure part-way leaves
  // files that no item names (deleted by the next opening), never an item
  // naming missing files. Logs "Removed {name}". Throws "No item with id
  // {id}" or "Stored file outside the archive: {path}" before anything is
  // changed, afterwards the file system's message. A stop before the rows go
  // changes nothing; after, the remove completes.
  std::string remove_item(std::int64_t item_id, const CancelToken& stop = {}) const;

  // Ingests `files` as ingest_new_content does, two at a time, recorded in
  // the given order so that a file whose content is already stored is
  // skipped; a failed file is counted and the import goes on
  // (import_folder.h). The sink gets each file in order on the calling
  // thread; `progress` gets the first file still being stored. A stop ends
  // the files being stored, leaving nothing of them, and throws
  // KestrumCancelled; the files stored before stay.
  ImportSummary import_files(const std::vector<std::string>& files, std::int64_t split_mb,
                             const ImportSink& sink, const ProgressFn& progress = {},
                             const CancelToken& stop = {}) const;

  // import_files of every ".iso" file (any letter case) below the folder
  // `dir`, in byte order of their paths. A sub-folder that cannot be read
  // counts as a failed file. Throws the file system's message when `dir` is
  // missing or not a folder, or as import_files.
  ImportSummary import_folder(const std::string& dir, std::int64_t split_mb, const ImportSink& sink,
                              const ProgressFn& progress = {}, const CancelToken& stop = {}) const;

  // Verifies every item as verify_item does, several at once, recording each
  // outcome; the sink gets them in list order on the calling thread
  // (verify_all.h). A verification that throws counts as an error. A stop
  // throws KestrumCancelled once the items verified before have gone to the
  // sink; their outcomes stay recorded.
  VerifyAllSummary verify_all(const VerificationSink& sink, const ProgressFn& progress = {},
                              const CancelToken& stop = {}) const;

  // Reads again what the item's image says about itself (its descriptors,
  // boot catalog, partition table, /.disk/info, loopback.cfg and the system
  // the system database finds) and records it. Reads a few blocks. Throws
  // "Kestrum item not found: {id}" (not_found), "No parts found for split archive" or the
  // file system's message (a link or FIFO in place of a stored file is
  // refused).
  IdentityRecord identify(std::int64_t item_id) const;

  // identify for every item, lowest id first, the images read several at
  // once; the sink gets each in id order on the calling thread. An item
  // that cannot be read counts as an error and records nothing. A stop
  // throws KestrumCancelled; what was recorded before stays.
  IdentifySummary identify_all(const IdentificationSink& sink, const CancelToken& stop = {}) const;

  // "{name} has no partition table: a computer will not start from a stick
  // written with it" when the planned image has none, else nullopt; an item
  // not identified yet is identified first. Throws the index's message.
  std::optional<std::string> write_warning(const WritePlan& plan) const;

  // What the archive's folders hold that its index does not account for,
  // and what the index names that is missing or not of its recorded size
  // (archive_check.h). Reads only.
  std::vector<Unaccounted> check() const;

  // Proves the item again from the checksum file and signature kept with it,
  // without the network (prove.h). `progress` gets the hashing of the
  // stored bytes. Throws "Kestrum item not found: {id}" (not_found), the index's message or,
  // on a stop, KestrumCancelled; every other failure is an UNPROVEN reason.
  ProveResult prove(std::int64_t item_id, const ProgressFn& progress = {},
                    const CancelToken& stop = {}) const;

  // The archive's own keyring (the folder "keys" in the root): adds the keys
  // in `key_data` (read from `source`) and returns them, lists them, or
  // removes the one with `fingerprint`. Throws "No OpenPGP public key in
  // {source}", "No key with fingerprint {fingerprint}" or GPGME's message.
  std::vector<KeyInfo> add_keys(std::string_view key_data, const std::string& source) const;
  std::vector<KeyInfo> keys() const;
  KeyInfo remove_key(std::string_view fingerprint) const;

  // --- Drives. Each operation below makes its own connection to where the
  // archive's drives come from (EngineOptions::drives, else the machine's),
  // so that the interface thread may list while a job writes. Each throws
  // the KestrumError of a drive service that cannot be used ("Cannot list
  // drives: udev is not available"). ---

  // Every drive, each with the reason an image may not be written to it
  // while it would touch this archive (or the system). Writes nothing.
  std::vector<DriveChoice> drives() const;

  // The drives that may be checked for the image they hold: any removable
  // one with media, mounted or not. Writes nothing.
  std::vector<Drive> checkable_drives() const;

  // Finds `device` among the drives and checks that the item may be written
  // to it (drive_writer.h). Throws the reason it may not. Writes nothing.
  WritePlan plan_drive_write(std::int64_t item_id, const std::string& device) const;

  // Writes the planned image to the drive and reads it back, recording the
  // attempt, once the drive is shown to be the one planned and still
  // accepted under the state of that moment (drive_writer.h). A stop throws PartialImageCancelled:
  // nothing on the drive can be put back. Runs on the calling thread and one helper.
  DriveWriteResult write_to_drive(const WritePlan& plan, const ProgressFn& progress,
                                  const CancelToken& stop) const;

  // Starts the item's image in a throw-away virtual machine and returns when
  // the machine powers off (virtual_machine.h): read-only, nothing written
  // to the archive but the record of the start in the index. Throws "Kestrum
  // item not found", the refusals before anything starts (no boot record, a
  // firmware the image cannot start, a missing package, too little free
  // memory), KestrumCancelled once a stop has ended the machine, or the
  // failure of QEMU or nbdkit. Waits on the calling thread, which must live
  // as long as the machine.
  BootOutcome boot_item(std::int64_t item_id, const BootOptions& options,
                        const CancelToken& stop = {}) const;

  // Writes one item to every drive of `plans` from a single read, each
  // drive on a thread of its own, and reads each back; one drive's failure
  // does not stop the others, and each opened drive's attempt is recorded
  // (multi_drive_writer.h). Returns one outcome per plan; `progress` is
  // called from the drives' threads, one call at a time.
  std::vector<DriveWriteOutcome> write_to_drives(const std::vector<WritePlan>& plans,
                                                 const DrivesProgressFn& progress,
                                                 const CancelToken& stop) const;

  // Reads the drive at `device` (any removable one, mounted or not, never
  // opened for writing) and says which archived image it holds, recording
  // the check (drive_check.h). Throws the reason it cannot be read.
  DriveCheckResult check_drive(const std::string& device, const ProgressFn& progress,
                               const CancelToken& stop) const;

  // Copies `items` onto the mounted medium, reading each copy back, and
  // records the placements (media_sync.h). Returns false when a copy failed
  // its read-back. A stop removes the partial copy and records nothing for it.
  // Once every item is done, the medium is recorded as seen, with its sizes.
  bool sync_to_medium(const MediumRecord& medium, const MountedMedium& mounted,
                      const std::string& dir, const std::vector<ItemRow>& items,
                      const MediaLineSink& report, const CancelToken& stop) const;

  // Checks every image on the mounted medium against the archive and records
  // what it found (media_scan.h). Uses its own workers.
  ScanResult scan_medium(const MediumRecord& medium, const MountedMedium& mounted,
                         const CancelToken& stop) const;

  // Watches the publisher's folder at `url` (a release folder ending in "/",
  // or an image URL in one), keeping `keep` of its items (all when nullopt):
  // checks it at once and returns the new watch's id (watch_check.h). Throws
  // "No checksum file in {folder}", a signature's refusal or the fetch's
  // failure, recording nothing.
  std::int64_t add_watch(const std::string& url, std::optional<std::int64_t> keep,
                         const CancelToken& stop = {}) const;

  // Every watch, by id.
  std::vector<WatchRecord> watches() const;

  // Forgets the watch; its items stay. Throws "No watch with id {id}".
  void remove_watch(std::int64_t watch_id) const;

  // Checks the chosen watches, sending each line to `sink`, and with
  // choice.fetch downloads what is new and keeps each watch's last N
  // (watch_check.h). False when anything was CHANGED, refused or failed.
  bool check_watches(const WatchChoice& choice, const WatchLineSink& sink,
                     const ProgressFn& progress = {}, const CancelToken& stop = {}) const;

 private:
  std::shared_ptr<const KestrumPaths> _paths;
  std::shared_ptr<const KestrumDB> _db;
  Logger _logger;
  std::shared_ptr<const FileOps> _file_ops;
  std::shared_ptr<const OsCatalog> _catalog;
  std::shared_ptr<const Ingester> _ingester;
  DriveSource _drive_source;
};

}  // namespace kestrum
