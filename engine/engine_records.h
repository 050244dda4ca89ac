#pragma once

// The records the engine's face takes and returns: options, progress and
// stop requests, file descriptors handed over, and the results of its
// operations, with the index's record types it passes on (items, parts,
// glances, identities, media, watches; none of those headers defines the
// index or a connection to it). Plain types that any part of the engine may use; this header
// depends on no other engine header.

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/constants.h"
#include "archive/errors.h"
#include "archive/split_size.h"
#include "index/identity_table.h"
#include "index/item_glance.h"
#include "index/item_listing.h"
#include "index/media_table.h"
#include "index/records.h"
#include "index/storage_mode.h"
#include "index/watch_table.h"

namespace kestrum {

class DriveSystem;
class FileOps;

// Makes a connection to where drives come from (the drives a test presents,
// say); each call a connection of its own, so that operations on different
// threads never share one. A null source, or a null connection, means the
// machine's drive service. Called from any thread.
using DriveSource = std::function<std::shared_ptr<DriveSystem>()>;

// Receives one activity message; may throw, and the engine does not catch it.
using Logger = std::function<void(const std::string&)>;

// What tests set on an engine; everyone else leaves it as it is.
struct EngineOptions {
  // The size above which an image is split. It exists for tests, which
  // cannot afford images above FAT32_LIMIT.
  std::int64_t split_threshold = FAT32_LIMIT;
  // The system calls by which storing and rebuilding reach the disk
  // (flushes, renames, free space, kernel copies); tests pass one that fails
  // on purpose, null means the real calls.
  std::shared_ptr<const FileOps> file_ops;
  // Whether ingests read what each image says about itself (kestrum_identity);
  // benchmarks turn it off to measure what it costs.
  bool identify = true;
  // The smallest split size taken, in MB. It exists for tests, which cannot
  // afford parts of MIN_SPLIT_MB.
  std::int64_t smallest_split_mb = MIN_SPLIT_MB;
  // Where the archive's drive operations find the drives; null means the
  // machine's (UDisks2, else udev), reached only when a drive operation runs.
  DriveSource drives = {};
};

// How a front end uses the archive root: creating the layout and index when
// they are missing, opening an archive that is already there, or only
// reading one, creating no folder that is missing.
enum class ArchiveUse { create, existing, read_only };

// What a long operation is doing at the moment.
enum class Phase { copying, hashing, splitting, downloading, rebuilding, verifying };

// Lower-case English word for a phase ("copying", ...).
std::string_view phase_name(Phase phase);

// One progress report: `done` of `total` bytes; `total` is -1 when unknown
// (a download whose length the server does not announce).
struct Progress {
  Phase phase;
  std::int64_t done;
  std::int64_t total;
};

// Called on the thread that runs the operation, as often as once per block;
// callers that forward it elsewhere must throttle. An empty function costs
// nothing.
using ProgressFn = std::function<void(const Progress&)>;

// What a long operation is handed so that its caller can stop it: a
// std::stop_token, and how the stop is meant. A plain cancel undoes
// everything the operation wrote; a stop for quitting (closing the window,
// SIGTERM) does the same except that an interrupted download keeps its
// partial body for a later resume. A default token never stops. Any thread
// may read it.
class CancelToken {
 public:
  CancelToken() = default;
  // `keep_partial`, when given, is set by the requester before it requests
  // the stop when the stop is for quitting.
  explicit CancelToken(std::stop_token token,
                       std::shared_ptr<const std::atomic<bool>> keep_partial = nullptr)
      : _token(std::move(token)), _keep_partial(std::move(keep_partial)) {}

  bool stop_requested() const { return _token.stop_requested(); }
  const std::stop_token& stop_token() const { return _token; }

  // True when a stop has been requested for quitting.
  bool keeps_partial() const { return stop_requested() && _keep_partial && _keep_partial->load(); }

 private:
  std::stop_token _token;
  std::shared_ptr<const std::atomic<bool>> _keep_partial;
};

// The requesting side of one CancelToken. Any thread.
class CancelSource {
 public:
  CancelToken token() const { return CancelToken(_source.get_token(), _keep_partial); }

  // Stops the operation and undoes all it wrote.
  void cancel() { _source.request_stop(); }

  // Stops the operation for quitting: a download keeps its partial body.
  // A cancel requested before stays a cancel.
  void quit() {
    if (!_source.stop_requested())
      _keep_partial->store(true);
    _source.request_stop();
  }

  bool stop_requested() const { return _source.stop_requested(); }

 private:
  std::stop_source _source;
  std::shared_ptr<std::atomic<bool>> _keep_partial = std::make_shared<std::atomic<bool>>(false);
};

// Owns one file descriptor and closes it when it goes out of scope. Errors of
// close(2) on this path are ignored: data that must reach the disk is flushed
// with fsync before the descriptor is dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : _fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      _fd = std::exchange(other._fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }
  void reset() {
    if (_fd >= 0) {
      ::close(_fd);
      _fd = -1;
    }
  }

 private:
  int _fd = -1;
};

// What the user named instead of the search beside the image.
struct SumsChoice {
  std::optional<std::string> sums;    // a checksum file: a URL for a download, a path for an ingest
  std::optional<std::string> sha256;  // the expected digest itself; wins over `sums`
};

// What an ingest that may skip known content did: the new item's id, or,
// when `skipped`, the id of the item that already has the same content.
struct IngestOutcome {
  std::int64_t id = 0;
  bool skipped = false;
};

// Asked by an ingest, on its own thread, once the digest of the image it
// read is known and an item already has it: `name` is the name the image
// would be stored under, `known_id` that item. True stores another copy;
// false stores nothing and the outcome names that item as skipped.
using StoreAgainFn = std::function<bool(const std::string& name, std::int64_t known_id)>;

// A rebuilt image and whether its bytes, read back from the output file,
// have the recorded digest.
struct RebuildResult {
  std::string path;     // the rebuilt image, or the folder when nothing was published
  bool match = false;   // whether the bytes written hash to the recorded digest
  std::string digest;   // what they hash to
  std::string message;  // on a mismatch, what the rebuild said
};

// What a verification finds: whether the digest of the bytes stored now equals
// the recorded one, and that current digest.
struct VerifyResult {
  bool match = false;
  std::string digest;
};

// What importing one file did.
struct ImportedFile {
  enum class Result { ingested, skipped, failed };
  std::string path;
  Result result = Result::failed;
  std::int64_t item_id = 0;  // the new item, or the item whose content it repeats
  std::string message;       // why it failed
};

// Counts of an import.
struct ImportSummary {
  std::size_t files = 0;
  std::size_t ingested = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
};

// "Ingested {path} as item {id}", "Skipped {path}: same content as item
// {id}" or "Failed {path}: {message}". The path is as given, control
// characters and all: front ends escape the line for their output.
std::string imported_file_line(const ImportedFile& file);

// "{n} files: {i} ingested, {s} skipped, {f} failed".
std::string import_summary_line(const ImportSummary& summary);

// Called after each imported file, on the calling thread.
using ImportSink = std::function<void(const ImportedFile&)>;

// The outcome of verifying one item during a verification of all.
struct ItemVerification {
  enum class Result { pass, fail, error };
  std::int64_t id = 0;
  std::string name;
  Result result = Result::error;
  std::string detail;  // the current digest (pass, fail) or the failure's message
};

// Counts of a verification of all items.
struct VerifyAllSummary {
  std::size_t items = 0;
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t errors = 0;
  bool all_passed() const { return passed == items; }
};

// "PASS {id} {name}", "FAIL {id} {name} {digest}" or "ERROR {id} {name}:
// {message}".
std::string verification_line(const ItemVerification& verification);

// "{n} items: {p} PASS, {f} FAIL, {e} ERROR".
std::string verify_all_summary_line(const VerifyAllSummary& summary);

// Called once per verified item, in list order, on the calling thread.
using VerificationSink = std::function<void(const ItemVerification&)>;

// One item that a recovery put back in the index.
struct RecoveredItem {
  std::int64_t id = 0;
  std::string name;
  StorageMode storage_mode = StorageMode::whole;
  bool mismatch = false;  // its bytes disagree with its checksum file
};

// Counts of a recovery, and where a damaged index was moved.
struct RecoverSummary {
  std::size_t items = 0;
  std::size_t whole = 0;
  std::size_t split = 0;
  std::size_t mismatched = 0;
  std::optional<std::string> moved_index;
};

// "Recovered {name} as item {id} ({mode})", or "MISMATCH {name}".
std::string recovered_item_line(const RecoveredItem& item);

// "Recovered {n} items ({w} whole, {s} split), {m} mismatched".
std::string recover_summary_line(const RecoverSummary& summary);

// Called after each recovered item, on the calling thread.
using RecoverSink = std::function<void(const RecoveredItem&)>;

// One item of an identification of all: its identity, or why its image
// could not be read.
struct ItemIdentification {
  std::int64_t id = 0;
  std::string name;
  std::optional<IdentityRecord> identity;
  std::string error;
};

// Counts of an identification of all items.
struct IdentifySummary {
  std::size_t items = 0;
  std::size_t identified = 0;
  std::size_t errors = 0;
};

// Called once per identified item, in id order, on the calling thread.
using IdentificationSink = std::function<void(const ItemIdentification&)>;

// One thing of an archive that its index does not account for.
struct Unaccounted {
  enum class Kind {
    unlisted_file,       // an entry in isos that no item stores
    unlisted_container,  // an entry in shards that is no item's container
    unlisted_part,       // an entry in an item's container that is neither its manifest nor a part
    orphan_checksum,     // an entry in meta that is no item's checksum file or kept evidence
    not_regular,         // a link or other non-regular file where an item's file should be
    missing_file,        // a stored file, manifest or part of an item that is not there
    wrong_size,          // a stored file or part whose size is not the one recorded
    missing_checksum,    // an item whose checksum file is not there
  };
  Kind kind;
  std::string path;
  std::int64_t item_id = 0;  // the item, for the kinds from not_regular on
  // For wrong_size: the bytes the file holds and the bytes recorded.
  std::int64_t size = 0;
  std::int64_t recorded_size = 0;
};

// One line for a finding, without line end: "Unlisted file in isos: {path}",
// "Unlisted container in shards: {path}", "Unlisted file in a container:
// {path}", "Checksum file without an item: {path}", "Not a regular file of
// item {id}: {path}", "Missing stored file of item {id}: {path}", "Wrong size
// of stored file of item {id} ({size} bytes, {recorded} recorded): {path}",
// "Missing checksum file of item {id}: {path}".
std::string describe(const Unaccounted& finding);

// What proving an item found: whether it is proven, and the line to print
// ("PROVEN: {file}, signed by {user id} [{fingerprint}]" or "UNPROVEN:
// {reason}").
struct ProveResult {
  bool proven = false;
  std::string line;
};

// One public key of a keyring.
struct KeyInfo {
  std::string fingerprint;  // upper-case hex
  std::string user_id;      // the first user id; empty when the key has none
};

// The headings of the item table's eight columns.
inline const std::array<std::string, 8> LIST_HEADINGS = {
    "ID", "Name", "Mode", "Category", "Size", "SHA256", "Stored Path", "Updated"};

// One partition of a drive, as the system describes it.
struct DrivePartition {
  std::string device;  // "/dev/sdb1"
  dev_t number = 0;    // its device number
  std::string label;   // the file system's label; empty when none
  std::int64_t size = 0;
  std::vector<std::string> mount_points;
  std::string handle;  // what the drive system that listed it needs to reach it again
};

// One whole block device, as the system describes it. Whether an image may
// be written to it is decided by drive_refusal (engine/drives/drive_rules.h).
struct Drive {
  std::string device;  // "/dev/sdb"
  dev_t number = 0;    // its device number
  std::int64_t size = 0;
  std::string vendor;
  std::string model;
  std::string serial;
  bool removable = false;
  std::string bus;  // the connection bus: "usb", "sdio", "ata", ...; empty when unknown
  bool optical = false;
  bool has_media = false;
  bool system = false;                    // the system flags it as one of its own
  std::vector<std::string> mount_points;  // of the whole device itself
  std::vector<DrivePartition> partitions;
  std::string handle;  // what the drive system that listed it needs to reach it again
  // The kernel's disk sequence number, which changes at every attach, as
  // read when the write was planned; 0 when the kernel does not tell.
  std::uint64_t disk_sequence = 0;
};

// A drive as a listing offers it: the reason an image may not be written to
// it, or nullopt when it may.
struct DriveChoice {
  Drive drive;
  std::optional<std::string> refusal;
};

// A write to a drive stopped on request. Nothing on the drive can be put
// back, so the message says what is left there.
class PartialImageCancelled : public KestrumCancelled {
 public:
  const char* what() const noexcept override { return "The drive holds a partial image"; }
};

// An item and the drive it is to be written to, once every check before the
// first byte has passed.
struct WritePlan {
  ItemRow item;
  std::vector<PartRow> parts;
  Drive drive;
};

// What a write and its read-back found.
struct DriveWriteResult {
  bool passed = false;
  std::string expected;  // the item's recorded SHA-256
  std::string got;       // the SHA-256 read back from the drive
  // "Wrote {name} to {device} and read it back: PASS" or "Read-back mismatch
  // on {device}: expected {hex}, got {hex}".
  std::string line;
};

// What became of one drive of a write to several: its result once written
// and read back, else why not (its failure, or PartialImageCancelled when
// stopped).
struct DriveWriteOutcome {
  Drive drive;
  std::optional<DriveWriteResult> result;
  std::exception_ptr failure;
};

// Progress of one drive of a write to several: its place among the plans,
// then the report as a single write gives it, or nullopt once that drive
// has ended, whatever its end.
using DrivesProgressFn =
    std::function<void(std::size_t drive, const std::optional<Progress>& progress)>;

// Which archived image a drive holds, as one pass over it found.
struct DriveCheckResult {
  Drive drive;
  std::optional<std::int64_t> item_id;  // the item whose image it holds
  std::string item_name;
  // "{device} holds item {id} {name}: PASS" or "{device} holds none of the
  // archived images".
  std::string line;
  std::int64_t bytes_read = 0;  // how much of the drive was read
};

// A file system mounted now, as a medium: where, from which device, and what
// it says about itself.
struct MountedMedium {
  std::string mount_point;  // absolute, as the mount table has it
  std::string device;       // "/dev/sdb1"
  MediumRecord identity;    // uuid, label, fs_type, size, free, model, serial
};

// What a scan of a medium found: one line per file and per missing
// placement, in path order, and whether anything was corrupt or missing.
struct ScanResult {
  std::vector<std::string> lines;
  bool damaged = false;
};

// Receives one line per item as its copy onto a medium is done.
using MediaLineSink = std::function<void(const std::string& line)>;

// One line of a check of watched publishers' folders.
struct WatchLine {
  enum class Kind { new_image, current, changed, gone, refused, failed, fetched, kept, removed };
  Kind kind = Kind::failed;
  std::int64_t watch_id = 0;
  std::string name;  // the image; empty for a line about the whole watch
  std::string url;   // where the image is published (NEW lines)
  std::string text;  // the whole line, without line end
};

// Receives each line of a watch check as it is known, on the calling thread.
using WatchLineSink = std::function<void(const WatchLine&)>;

// Which watches a check reads and what it does with what it finds.
struct WatchChoice {
  std::vector<std::int64_t> ids;    // empty: every watch
  bool fetch = false;               // download the NEW images, then keep the watch's last N
  std::optional<std::string> only;  // with fetch: download only the NEW image of this name
};

// The firmware a virtual machine starts an image with: `automatic` takes UEFI
// when the image has a UEFI boot entry, else BIOS.
enum class FirmwareChoice { automatic, bios, uefi };

// What a notice of a starting virtual machine is about, for the front end
// to decide on: KVM is missing, the machine starts (its firmware and
// accelerator), or KVM could not run it and it starts again emulated.
enum class BootNoticeKind { no_kvm, starting, kvm_failed };

// One notice of a starting virtual machine: its kind and its text.
struct BootNotice {
  BootNoticeKind kind;
  std::string text;
};

// How to start an item in a virtual machine.
struct BootOptions {
  FirmwareChoice firmware = FirmwareChoice::automatic;
  std::int64_t memory_mib = 2048;
  bool headless = false;                   // no window
  std::optional<std::string> serial_path;  // the first serial port into this file
  // Told what the user should know as the machine starts (no KVM, what
  // starts); on the thread that starts it. May be empty.
  std::function<void(const BootNotice&)> notice;
};

// How a machine that powered off had been started: "BIOS" or "UEFI", and
// "KVM" or "TCG" (QEMU's emulator).
struct BootOutcome {
  std::string firmware;
  std::string accelerator;
};

}  // namespace kestrum
