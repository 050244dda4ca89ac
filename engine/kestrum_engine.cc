/*
 * Gives callers one front door to an archive: opening it, storing and rebuilding images,
 * identifying them, writing them to drives or media, and watching URLs. ArchivePieces::open builds
 * the layout, the index and then the engine, whose constructor keeps them with a logger, the file
 * operations, an optional catalog and one Ingester. Most methods then add those held pieces to the
 * caller's arguments and hand the work to a free function, while everything that stores an image
 * goes through the Ingester. Drive writing takes two calls, plan_drive_write and then
 * write_to_drive or write_to_drives. Functions that use no engine member, such as recover_index
 * and list_drives, take a path, a layout or an index instead.
 */
#include "engine/kestrum_engine.h"

#include <utility>

#include "archive/errors.h"
#include "engine/basics/activity_log.h"
#include "engine/basics/file_ops.h"
#include "engine/details/item_details.h"
#include "engine/details/item_state_lines.h"
#include "engine/drives/drive_check.h"
#include "engine/drives/drive_rules.h"
#include "engine/drives/drive_system.h"
#include "engine/drives/drive_text.h"
#include "engine/drives/drive_writer.h"
#include "engine/drives/multi_drive_writer.h"
#include "engine/drives/system_state.h"
#include "engine/identity/identify_items.h"
#include "engine/identity/identity_text.h"
#include "engine/ingest/ingester.h"
#include "engine/machines/virtual_machine.h"
#include "engine/media/media_scan.h"
#include "engine/media/media_sync.h"
#include "engine/media/media_text.h"
#include "engine/media/mounted_medium.h"
#include "engine/origin/provenance.h"
#include "engine/origin/published_sums.h"
#include "engine/origin/signature_check.h"
#include "engine/origin/sums_search.h"
#include "engine/reading/rebuild_verify.h"
#include "engine/reading/volume_label.h"
#include "engine/upkeep/archive_check.h"
#include "engine/upkeep/import_folder.h"
#include "engine/upkeep/open_archive.h"
#include "engine/upkeep/prove.h"
#include "engine/upkeep/recover_index.h"
#include "engine/upkeep/remove_item.h"
#include "engine/upkeep/verify_all.h"
#include "engine/watching/watch_check.h"

namespace kestrum {
namespace {

// Every place of the archive a drive must not hold: the root, each folder
// and the index, any of which may be a mount point or a link of its own.
SystemState archive_system_state(const KestrumPaths& paths) {
  // Nothing is kept between calls, so each caller gets the state as it stands at that moment. The
  // drive writers rely on this by calling here again through a callback.
  return read_system_state({paths.base, paths.isos, paths.shards, paths.meta, paths.logs, paths.tmp,
                            keyring_home(paths), paths.db});
}

}  // namespace

// The one gate to the index for the methods below. While an opening is under way the pieces can be
// handed out before db is set, so a null pointer becomes a KestrumError here instead of being
// dereferenced.
const KestrumDB& ArchivePieces::_index() const {
  if (!db)
    throw KestrumError("No archive is open");
  return *db;
}

std::vector<ListRow> ArchivePieces::list_items() const {
  return _index().list_items();
}

std::unordered_map<std::int64_t, ItemGlance> ArchivePieces::glances() const {
  return read_item_glances(_index());
}

// An id without an item gives an empty optional, not an exception; boot_item shows how a caller
// turns that into an error.
std::optional<ItemRow> ArchivePieces::get_item(std::int64_t item_id) const {
  return _index().get_item(item_id);
}

std::vector<PartRow> ArchivePieces::get_parts(std::int64_t item_id) const {
  return _index().get_parts(item_id);
}

// Null file_ops are replaced by the real FileOps, so the other methods can dereference _file_ops
// without a check. _catalog stays null when identification is switched off, so every use of it
// must test it first. The Ingester is given copies of the other members, so those must be declared
// before it in the class: C++ initializes members in declaration order, whatever the order written
// here.
KestrumEngine::KestrumEngine(std::shared_ptr<const KestrumPaths> paths,
                             std::shared_ptr<const KestrumDB> db, Logger logger,
                             EngineOptions options)
    : _paths(std::move(paths)),
      _db(std::move(db)),
      _logger(std::move(logger)),
      _file_ops(options.file_ops ? std::move(options.file_ops) : std::make_shared<const FileOps>()),
      _catalog(options.identify ? std::make_shared<const OsCatalog>() : nullptr),
      _ingester(std::make_shared<const Ingester>(_paths, _db, _logger, options.split_threshold,
                                                 options.smallest_split_mb, _file_ops, _catalog)) {}

// Opens the archive at root and reports progress through step, which may be empty. Each call to
// step sees the same growing ArchivePieces: engine is still null in the calls made during
// open_archive and is set only in the last one. A receiver must therefore test a piece before
// using it. An exception from any stage leaves the function, and no pieces are returned.
ArchivePieces KestrumEngine::open(const std::string& root, ArchiveUse use,
                                  const LoggerFor& logger_for, const OpeningStep& step) {
  ArchivePieces pieces;
  // Copies the shared pointers gathered so far into pieces, which must outlive the open_archive
  // call because the lambda captures it by reference.
  const auto tell = [&](const OpenedArchive& opened) {
    pieces.paths = opened.paths;
    pieces.db = opened.db;
    if (step)
      step(pieces);
  };
  // The opening tells of each piece it builds; the engine comes last.
  open_archive(root, use, tell);
  // Must follow open_archive, since logger_for is given the layout that the opening put into
  // pieces.paths. Options are left at their defaults.
  pieces.engine =
      std::make_shared<const KestrumEngine>(pieces.paths, pieces.db, logger_for(*pieces.paths));
  // Items stored before identities were kept are identified quietly, a few
  // blocks each and a bounded number per opening; one that cannot be read
  // now is tried at a later opening.
  constexpr std::size_t BACKFILL_PER_OPENING = 1000;
  // Runs only when the archive is opened with ArchiveUse::create and the engine has a catalog. It
  // finishes before the last step and the return, so the caller waits for it. The limit spreads a
  // large backlog out: with 2500 items waiting, at least three openings are needed. identify_all
  // passes false for the flag and gives no limit.
  if (use == ArchiveUse::create && pieces.engine->_catalog)
    identify_items(*pieces.db, *pieces.engine->_file_ops, *pieces.engine->_catalog, true, {}, {},
                   BACKFILL_PER_OPENING);
  // The last report, and the only one in which engine is set.
  if (step)
    step(pieces);
  return pieces;
}

// An engine may be built with an empty Logger; calling an empty std::function would throw, hence
// the test.
void KestrumEngine::log(const std::string& message) const {
  if (_logger)
    _logger(message);
}

// The last argument is an empty callback, which sets this apart from the two variants below:
// content that an earlier item already holds is still stored as an item of its own. Only the id of
// the outcome is passed on.
std::int64_t KestrumEngine::ingest_file(const std::string& source_path,
                                        const std::optional<std::string>& source_url,
                                        std::int64_t split_mb, const ProgressFn& progress,
                                        const SumsChoice& sums, const CancelToken& stop) const {
  return _ingester->ingest_file(source_path, source_url, split_mb, progress, sums, stop, {}).id;
}

// Lets store_again decide about content the archive already holds. An empty callback is replaced
// by never_again, because passing it on empty would mean the same as in ingest_file, where the
// duplicate is stored.
IngestOutcome KestrumEngine::ingest_file_asking(const std::string& source_path,
                                                std::int64_t split_mb, const ProgressFn& progress,
                                                const SumsChoice& sums, const CancelToken& stop,
                                                const StoreAgainFn& store_again) const {
  return _ingester->ingest_file(source_path, std::nullopt, split_mb, progress, sums, stop,
                                store_again ? store_again : Ingester::never_again);
}

// Uses never_again throughout, and an empty SumsChoice, so the caller cannot name checksums here.
// before_record goes to the Ingester unchanged and may be empty.
IngestOutcome KestrumEngine::ingest_new_content(const std::string& source_path,
                                                std::int64_t split_mb, const ProgressFn& progress,
                                                const CancelToken& stop,
                                                const std::function<void()>& before_record) const {
  return _ingester->ingest_file(source_path, std::nullopt, split_mb, progress, {}, stop,
                                Ingester::never_again, before_record);
}

std::int64_t KestrumEngine::download_and_ingest(const std::string& url, std::int64_t split_mb,
                                                const ProgressFn& progress, const SumsChoice& sums,
                                                const CancelToken& stop) const {
  return _ingester->download_and_ingest(url, split_mb, progress, sums, stop);
}

std::string KestrumEngine::rebuild_item(std::int64_t item_id, const std::string& output_dir,
                                        const ProgressFn& progress, const CancelToken& stop) const {
  return rebuild_stored_item(*_db, item_id, output_dir, progress, stop, *_file_ops);
}

// Does the same rebuild as rebuild_item but reports a digest mismatch as a result instead of an
// exception. Every other failure, such as an unknown item or a full disk, still throws, so a
// caller needs both the check of match and a handler.
RebuildResult KestrumEngine::rebuild_checked(std::int64_t item_id, const std::string& output_dir,
                                             const ProgressFn& progress,
                                             const CancelToken& stop) const {
  RebuildResult result;
  try {
    // Throws on a mismatch, so the lines after it run only when the digests agreed.
    result.path = rebuild_stored_item(*_db, item_id, output_dir, progress, stop, *_file_ops);
    // The rebuild compared what it wrote with the recorded digest.
    const auto item = _db->get_item(item_id);
    result.match = true;
    // The item is looked up again after the rebuild. If it has gone from the index by then, or has
    // no recorded digest, digest is empty while match stays true.
    result.digest = item ? item->sha256.value_or("") : "";
  } catch (const KestrumMismatch& mismatch) {
    // No image path was returned in this case, so path names the output folder instead. match
    // keeps its default, and digest is the one carried by the exception.
    result.path = output_dir;
    result.digest = mismatch.digest();
    result.message = mismatch.what();
  }
  return result;
}

VerifyResult KestrumEngine::verify_item(std::int64_t item_id, const ProgressFn& progress,
                                        const CancelToken& stop) const {
  return verify_stored_item(*_db, item_id, progress, stop, *_file_ops);
}

// The namespace must be spelled out here and in the similar methods below: inside the class, the
// bare name would find the member function, not the free function.
std::string KestrumEngine::remove_item(std::int64_t item_id, const CancelToken& stop) const {
  return kestrum::remove_item(*_paths, *_db, _logger, item_id, *_file_ops, stop);
}

ImportSummary KestrumEngine::import_files(const std::vector<std::string>& files,
                                          std::int64_t split_mb, const ImportSink& sink,
                                          const ProgressFn& progress,
                                          const CancelToken& stop) const {
  return kestrum::import_files(*_ingester, files, split_mb, sink, progress, stop);
}

ImportSummary KestrumEngine::import_folder(const std::string& dir, std::int64_t split_mb,
                                           const ImportSink& sink, const ProgressFn& progress,
                                           const CancelToken& stop) const {
  return kestrum::import_folder(*_ingester, dir, split_mb, sink, progress, stop);
}

VerifyAllSummary KestrumEngine::verify_all(const VerificationSink& sink, const ProgressFn& progress,
                                           const CancelToken& stop) const {
  return kestrum::verify_all(*_db, *_file_ops, sink, progress, stop);
}

// Works even on an engine built without a catalog.
IdentityRecord KestrumEngine::identify(std::int64_t item_id) const {
  // Stands in when _catalog is null. Both branches of the conditional below are const OsCatalog
  // objects, so a reference is passed on and neither catalog is copied.
  const OsCatalog own;
  return identify_item(*_db, item_id, *_file_ops, _catalog ? *_catalog : own);
}

// Covers the archive without a limit, unlike the bounded run in open, and passes false where that
// run passes true. Progress goes to sink.
IdentifySummary KestrumEngine::identify_all(const IdentificationSink& sink,
                                            const CancelToken& stop) const {
  const OsCatalog own;
  return identify_items(*_db, *_file_ops, _catalog ? *_catalog : own, false, sink, stop);
}

// Takes the index as an argument and uses no engine member, so it can serve a caller that has the
// index but no engine yet.
std::optional<IdentityRecord> KestrumEngine::identity_of(const KestrumDB& db,
                                                         std::int64_t item_id) {
  return get_identity(db, item_id);
}

std::vector<std::string> KestrumEngine::identity_lines(
    const std::optional<IdentityRecord>& identity) {
  return kestrum::identity_lines(identity);
}

std::string KestrumEngine::system_text(const std::optional<IdentityRecord>& identity) {
  return kestrum::system_text(identity);
}

// Prefers the recorded identity and reads the image only when none is recorded. An empty result
// therefore has two meanings: there is nothing to warn about, or the item could not be identified.
// A caller must not take it as proof that the image suits the drive.
std::optional<std::string> KestrumEngine::write_warning(const WritePlan& plan) const {
  std::optional<IdentityRecord> identity = get_identity(*_db, plan.item.id);
  if (!identity) {
    try {
      identity = identify(plan.item.id);
    } catch (const KestrumError&) {
      return std::nullopt;  // the write itself says what is wrong with the files
    }
  }
  return stick_warning(identity, plan.item.name);
}

std::vector<Unaccounted> KestrumEngine::check() const {
  return check_archive(*_paths, *_db);
}

ProveResult KestrumEngine::prove(std::int64_t item_id, const ProgressFn& progress,
                                 const CancelToken& stop) const {
  return prove_item(*_paths, *_db, *_file_ops, item_id, progress, stop);
}

// The Keyring is built anew from the archive's key folder on each call, here and in the two
// methods below, so the engine holds no list of keys that could go stale. archive_system_state
// names the same folder among the places a drive must not hold.
std::vector<KeyInfo> KestrumEngine::add_keys(std::string_view key_data,
                                             const std::string& source) const {
  return Keyring(keyring_home(*_paths)).add(key_data, source);
}

std::vector<KeyInfo> KestrumEngine::keys() const {
  return Keyring(keyring_home(*_paths)).list();
}

KeyInfo KestrumEngine::remove_key(std::string_view fingerprint) const {
  return Keyring(keyring_home(*_paths)).remove(fingerprint);
}

std::string KestrumEngine::detail_text(const KestrumDB& db, const ItemRow& item,
                                       const std::vector<PartRow>& parts) {
  return read_detail_text(db, item, parts);
}

std::array<std::string, 8> KestrumEngine::list_cells(const ListRow& row) {
  return list_row_cells(row);
}

std::optional<std::string> KestrumEngine::volume_label(const ItemRow& item,
                                                       const std::vector<PartRow>& parts) const {
  return item_volume_label(item, parts, *_file_ops);
}

// Takes the layout and logger directly and needs no KestrumDB, so it can be called when there is
// no index to build an engine on.
RecoverSummary KestrumEngine::recover_index(const KestrumPaths& paths, const Logger& logger,
                                            const RecoverSink& sink, const CancelToken& stop,
                                            const ProgressFn& progress) {
  return kestrum::recover_index(paths, logger, sink, stop, progress);
}

void KestrumEngine::append_log_entry(const std::string& log_path, const std::string& message) {
  kestrum::append_log_entry(log_path, message);
}

std::string KestrumEngine::read_small_file(const std::string& path) {
  return kestrum::read_small_file(path);
}

bool KestrumEngine::is_sha256_hex(std::string_view text) {
  return kestrum::is_sha256_hex(text);
}

std::shared_ptr<DriveSystem> KestrumEngine::system_drives() {
  return make_drive_system();
}

// Returns refused drives too, each with its reason, so that a caller can show why one cannot be
// chosen; an empty refusal means the drive may be offered. It needs only the archive's root, not
// an engine.
std::vector<DriveChoice> KestrumEngine::list_drives(DriveSystem& drives,
                                                    const std::string& archive_root) {
  // Read once and used for every drive, so all the choices in one list are judged against the same
  // state.
  const SystemState state = archive_system_state(KestrumPaths(archive_root));
  std::vector<DriveChoice> choices;
  for (Drive& drive : drives.list()) {
    // Must come before the next line, which moves the drive away and leaves nothing reliable to
    // judge.
    std::optional<std::string> refusal = drive_refusal(drive, state);
    choices.push_back(DriveChoice{std::move(drive), std::move(refusal)});
  }
  return choices;
}

// Unlike list_drives, leaves refused drives out and drops their reasons. The rule is also a
// different one: check_refusal looks at the drive alone, without the archive's places.
std::vector<Drive> KestrumEngine::checkable_drives(DriveSystem& drives) {
  std::vector<Drive> found;
  for (Drive& drive : drives.list()) {
    if (!check_refusal(drive))
      found.push_back(std::move(drive));
  }
  return found;
}

std::string KestrumEngine::drive_line(const Drive& drive,
                                      const std::optional<std::string>& refusal) {
  return kestrum::drive_line(drive, refusal);
}

std::string KestrumEngine::drive_description(const Drive& drive) {
  return kestrum::drive_description(drive);
}

std::string KestrumEngine::write_question(const Drive& drive, const std::string& name) {
  return kestrum::write_question(drive, name);
}

// Judges the drive against the system state as it is now. The write may come much later, after the
// user has answered a question, so write_to_drive reads the state again.
WritePlan KestrumEngine::plan_drive_write(DriveSystem& drives, std::int64_t item_id,
                                          const std::string& device) const {
  return kestrum::plan_drive_write(*_db, drives, archive_system_state(*_paths), item_id, device);
}

DriveWriteResult KestrumEngine::write_to_drive(DriveSystem& drives, const WritePlan& plan,
                                               const ProgressFn& progress,
                                               const CancelToken& stop) const {
  // The callback holds its own shared pointer to the layout rather than the engine's this, so the
  // layout lives as long as the callback does. Passing a callback instead of a finished state lets
  // the writer ask at the moment it needs the answer: a folder of the archive mounted from the
  // drive since planning would then show up.
  const std::shared_ptr<const KestrumPaths> paths = _paths;
  return kestrum::write_to_drive(
      *_db, drives, plan, [paths] { return archive_system_state(*paths); }, progress, stop,
      *_file_ops);
}

// Looks the item up first, so an unknown id throws before a virtual machine is started.
BootOutcome KestrumEngine::boot_item(std::int64_t item_id, const BootOptions& options,
                                     const CancelToken& stop) const {
  const std::optional<ItemRow> item = _db->get_item(item_id);
  if (!item)
    throw item_not_found(item_id);
  return run_virtual_machine(*_db, *item, _db->get_parts(item_id), options, stop, *_file_ops);
}

// The form of write_to_drive for several plans in one run, with a progress callback of its own
// type. One state callback serves them all and can be called repeatedly, since it holds nothing
// but the layout.
std::vector<DriveWriteOutcome> KestrumEngine::write_to_drives(DriveSystem& drives,
                                                              const std::vector<WritePlan>& plans,
                                                              const DrivesProgressFn& progress,
                                                              const CancelToken& stop) const {
  const std::shared_ptr<const KestrumPaths> paths = _paths;
  return kestrum::write_to_drives(
      *_db, drives, plans, [paths] { return archive_system_state(*paths); }, progress, stop,
      *_file_ops);
}

std::string KestrumEngine::write_question(const std::vector<Drive>& drives,
                                          const std::string& name) {
  return kestrum::write_question(drives, name);
}

// Takes a device but no item id; the index is passed so that what is on the drive can be matched
// with the items recorded there.
DriveCheckResult KestrumEngine::check_drive(DriveSystem& drives, const std::string& device,
                                            const ProgressFn& progress,
                                            const CancelToken& stop) const {
  return kestrum::check_drive(*_db, drives, device, progress, stop);
}

MountedMedium KestrumEngine::probe_medium(const std::string& mount_point) {
  return probe_mount(mount_point);
}

std::optional<MountedMedium> KestrumEngine::find_medium(const MediumRecord& medium) {
  return find_mounted(medium);
}

// Writes its findings into the caller's record and does not touch the index.
void KestrumEngine::read_medium_sizes(const std::string& mount_point, MediumRecord& medium) {
  read_sizes(mount_point, medium);
}

std::string KestrumEngine::medium_line(const MediumRecord& medium, std::int64_t images) {
  return kestrum::medium_line(medium, images);
}

// The caller supplies both the record of the medium and the place where it is mounted now;
// probe_medium and find_medium yield the latter. Lines for the user go to report.
bool KestrumEngine::sync_to_medium(const MediumRecord& medium, const MountedMedium& mounted,
                                   const std::string& dir, const std::vector<ItemRow>& items,
                                   const MediaLineSink& report, const CancelToken& stop) const {
  return kestrum::sync_to_medium(*_db, medium, mounted, dir, items, report, stop, *_file_ops);
}

ScanResult KestrumEngine::scan_medium(const MediumRecord& medium, const MountedMedium& mounted,
                                      const CancelToken& stop) const {
  return kestrum::scan_medium(*_db, medium, mounted, stop, *_file_ops);
}

// Adding and checking watches go through the Ingester, whereas listing and removing them need only
// the index.
std::int64_t KestrumEngine::add_watch(const std::string& url, std::optional<std::int64_t> keep,
                                      const CancelToken& stop) const {
  return add_watch_on(*_ingester, url, keep, stop);
}

std::vector<WatchRecord> KestrumEngine::watches() const {
  return list_watches(*_db);
}

// The free function returns false when it removed nothing; that becomes an exception here, so a
// mistyped id does not pass silently.
void KestrumEngine::remove_watch(std::int64_t watch_id) const {
  if (!kestrum::remove_watch(*_db, watch_id))
    throw KestrumError("No watch with id " + std::to_string(watch_id));
}

bool KestrumEngine::check_watches(const WatchChoice& choice, const WatchLineSink& sink,
                                  const ProgressFn& progress, const CancelToken& stop) const {
  return kestrum::check_watches(*_ingester, choice, sink, progress, stop);
}

std::string KestrumEngine::watch_line(const WatchRecord& watch) {
  return watch_list_line(watch);
}

}  // namespace kestrum
