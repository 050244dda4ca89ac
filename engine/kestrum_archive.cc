/*
 * Gives callers one object through which they read an archive's index, store, rebuild, verify and
 * remove images, and work with media, drives, keys and watches. Callers get it from the static
 * open, which lets open_archive prepare the layout and index, builds the object around them and
 * then may identify items that have no identity yet. The methods mostly forward to free functions
 * or to the shared Ingester, handing over the layout, index, logger and file operations set at
 * construction. Those members are not reassigned afterwards, and the operations are const, so what
 * changes is the index, the files and the drives rather than this object.
 */
#include "engine/kestrum_archive.h"

#include <utility>

#include "archive/errors.h"
#include "engine/basics/file_ops.h"
#include "engine/detail_text/item_state_lines.h"
#include "engine/drives/drive_check.h"
#include "engine/drives/drive_rules.h"
#include "engine/drives/drive_system.h"
#include "engine/drives/drive_writer.h"
#include "engine/drives/multi_drive_writer.h"
#include "engine/identity/identify_items.h"
#include "engine/identity/identity_text.h"
#include "engine/ingest/ingester.h"
#include "engine/machines/virtual_machine.h"
#include "engine/media/media_scan.h"
#include "engine/media/media_sync.h"
#include "engine/opening/open_archive.h"
#include "engine/origin/provenance.h"
#include "engine/origin/signature_check.h"
#include "engine/reading/rebuild_verify.h"
#include "engine/upkeep/archive_check.h"
#include "engine/upkeep/import_folder.h"
#include "engine/upkeep/prove.h"
#include "engine/upkeep/remove_item.h"
#include "engine/upkeep/verify_all.h"
#include "engine/watching/watch_check.h"
#include "index/identity_table.h"
#include "index/item_glance.h"
#include "index/item_listing.h"
#include "index/kestrum_db.h"
#include "index/media_table.h"
#include "index/watch_table.h"

namespace kestrum {
KestrumArchive::KestrumArchive(std::shared_ptr<const KestrumPaths> paths,
                               std::shared_ptr<const KestrumDB> db, Logger logger,
                               EngineOptions options)
    : _paths(std::move(paths)),
      _db(std::move(db)),
      _logger(std::move(logger)),
      _file_ops(options.file_ops ? std::move(options.file_ops) : std::make_shared<const FileOps>()),
      _catalog(options.identify ? std::make_shared<const OsCatalog>() : nullptr),
      _ingester(std::make_shared<const Ingester>(_paths, _db, _logger, options.split_threshold,
                                                 options.smallest_split_mb, _file_ops, _catalog)),
      _drive_source(std::move(options.drives)) {}

std::vector<ListRow> KestrumArchive::list_items() const {
  return _db->list_items();
}

// This and get_parts are two separate reads, so a remove committed between them can leave a caller
// with an item and no parts. listed_item reads everything at one moment and suits callers that
// need both to agree.
std::optional<ItemRow> KestrumArchive::get_item(std::int64_t item_id) const {
  return _db->get_item(item_id);
}

std::vector<PartRow> KestrumArchive::get_parts(std::int64_t item_id) const {
  return _db->get_parts(item_id);
}

std::unordered_map<std::int64_t, ItemGlance> KestrumArchive::glances() const {
  return read_item_glances(*_db);
}

void KestrumArchive::for_each_listed_item(
    const std::function<void(const ListedItem&)>& each) const {
  // The qualification is required here and in the similar calls below: inside the class the bare
  // name finds the member, which hides the free function of the same name, and the call with the
  // index as first argument would not compile.
  kestrum::for_each_listed_item(*_db, each);
}

std::optional<ListedItem> KestrumArchive::listed_item(std::int64_t item_id) const {
  return listed_item_of(*_db, item_id);
}

// The item and parts come from the caller, so what the text takes from them is as old as that
// earlier read, while anything looked up through the index is current.
std::string KestrumArchive::detail_text(const ItemRow& item,
                                        const std::vector<PartRow>& parts) const {
  return read_detail_text(*_db, item, parts);
}

std::optional<IdentityRecord> KestrumArchive::identity_of(std::int64_t item_id) const {
  return get_identity(*_db, item_id);
}

std::map<std::int64_t, IdentityRecord> KestrumArchive::identities() const {
  return all_identities(*_db);
}

// Gets the path of the index, not the connection in _db, because the watch keeps its own and so
// also notices commits made through this archive. Changes count from this call on: make the watch
// before reading a list, since a commit that falls between the read and the watch would go
// unnoticed.
std::unique_ptr<IndexChanges> KestrumArchive::watch_changes() const {
  return std::make_unique<IndexChanges>(_db->db_path);
}

std::vector<MediumRecord> KestrumArchive::media() const {
  return list_media(*_db);
}

std::optional<MediumRecord> KestrumArchive::medium_named(const std::string& name) const {
  return find_medium(*_db, name);
}

// Looks in the index first and at the mounted file systems second, so an unknown name and an
// absent medium give different messages. The result describes this moment; the medium can be
// unmounted before the pair reaches sync_to_medium or scan_medium.
std::pair<MediumRecord, MountedMedium> KestrumArchive::mounted_medium(
    const std::string& name) const {
  const std::optional<MediumRecord> medium = medium_named(name);
  if (!medium)
    throw KestrumError("No medium named " + name);
  // This overload takes the record and looks for where it is mounted; the one used by medium_named
  // takes the index and a name.
  const std::optional<MountedMedium> mounted = find_medium(*medium);
  if (!mounted)
    throw KestrumError("Medium " + medium->name + " is not mounted");
  return {*medium, *mounted};
}

std::int64_t KestrumArchive::placement_count(std::int64_t medium_id) const {
  return kestrum::placement_count(*_db, medium_id);
}

std::vector<PlacementRecord> KestrumArchive::placements_of(std::int64_t item_id) const {
  return kestrum::placements_of(*_db, item_id);
}

// The new id exists only in the return value, as `medium` is const; use that id, not the one in
// the record passed in, for a later placement_count.
std::int64_t KestrumArchive::add_medium(const MediumRecord& medium) const {
  return kestrum::add_medium(*_db, medium);
}

bool KestrumArchive::remove_medium(const std::string& name) const {
  return kestrum::remove_medium(*_db, name);
}

void KestrumArchive::update_medium_seen(const MediumRecord& medium) const {
  kestrum::update_medium_seen(*_db, medium);
}

// Hands the pieces to `step` in two calls: first the layout with a null archive, then both. If
// something fails in between, the caller has the layout but no archive. Whatever `step` or
// `logger_for` throws ends the opening, since nothing here catches it.
std::shared_ptr<const KestrumArchive> KestrumArchive::open(const std::string& root, ArchiveUse use,
                                                           const LoggerFor& logger_for,
                                                           const OpeningStep& step,
                                                           EngineOptions options) {
  OpeningState state;
  std::shared_ptr<const KestrumDB> db;
  // The layout is told as soon as it exists; the index only as part of the
  // archive, which comes last.
  open_archive(root, use, [&](const OpenedArchive& opened) {
    // Taken on every call, outside the test below, because the index may arrive in a later call
    // than the layout.
    db = opened.db;
    // The test for a layout already held keeps `step` from being told of it again when
    // open_archive reports once more.
    if (!state.paths && opened.paths) {
      state.paths = opened.paths;
      if (step)
        step(state);
    }
  });
  // Relies on open_archive having reported a layout, as state.paths is dereferenced for the
  // logger.
  auto archive = std::make_shared<const KestrumArchive>(state.paths, db, logger_for(*state.paths),
                                                        std::move(options));
  // Items stored before identities were kept are identified quietly, a few
  // blocks each and a bounded number per opening; one that cannot be read
  // now is tried at a later opening.
  constexpr std::size_t BACKFILL_PER_OPENING = 1000;
  // Runs before `step` sees the archive, so a long backfill delays that second call. The empty
  // sink and token mean that no one is told of the items and no stop can be requested. With 2500
  // readable items lacking an identity, three openings deal with 1000, 1000 and 500. A null
  // catalog, from options.identify being false, skips the work.
  if (use == ArchiveUse::create && archive->_catalog)
    identify_items(*db, *archive->_file_ops, *archive->_catalog, true, {}, {},
                   BACKFILL_PER_OPENING);
  state.archive = archive;
  if (step)
    step(state);
  return archive;
}

// The test is needed because calling an empty std::function throws std::bad_function_call.
void KestrumArchive::log(const std::string& message) const {
  if (_logger)
    _logger(message);
}

// The empty last argument means no question is asked about duplicates: content that is already
// stored becomes a second item, and the id returned is the new one.
std::int64_t KestrumArchive::ingest_file(const std::string& source_path,
                                         const std::optional<std::string>& source_url,
                                         std::int64_t split_mb, const ProgressFn& progress,
                                         const SumsChoice& sums, const CancelToken& stop) const {
  return _ingester->ingest_file(source_path, source_url, split_mb, progress, sums, stop, {}).id;
}

IngestOutcome KestrumArchive::ingest_file_asking(const std::string& source_path,
                                                 std::int64_t split_mb, const ProgressFn& progress,
                                                 const SumsChoice& sums, const CancelToken& stop,
                                                 const StoreAgainFn& store_again) const {
  // An empty `store_again` must not reach the ingester as it is, because there it means storing a
  // duplicate without asking, as in ingest_file. never_again turns it into the answer no.
  return _ingester->ingest_file(source_path, std::nullopt, split_mb, progress, sums, stop,
                                store_again ? store_again : Ingester::never_again);
}

IngestOutcome KestrumArchive::ingest_new_content(const std::string& source_path,
                                                 std::int64_t split_mb, const ProgressFn& progress,
                                                 const CancelToken& stop,
                                                 const std::function<void()>& before_record) const {
  // never_again makes known content come back as a skipped outcome, and the empty sums choice
  // names no checksum file.
  return _ingester->ingest_file(source_path, std::nullopt, split_mb, progress, {}, stop,
                                Ingester::never_again, before_record);
}

std::int64_t KestrumArchive::download_and_ingest(const std::string& url, std::int64_t split_mb,
                                                 const ProgressFn& progress, const SumsChoice& sums,
                                                 const CancelToken& stop) const {
  return _ingester->download_and_ingest(url, split_mb, progress, sums, stop);
}

std::string KestrumArchive::rebuild_item(std::int64_t item_id, const std::string& output_dir,
                                         const ProgressFn& progress,
                                         const CancelToken& stop) const {
  return rebuild_stored_item(*_db, item_id, output_dir, progress, stop, *_file_ops);
}

RebuildResult KestrumArchive::rebuild_checked(std::int64_t item_id, const std::string& output_dir,
                                              const ProgressFn& progress,
                                              const CancelToken& stop) const {
  // Takes the same arguments as rebuild_item; the difference is that a digest mismatch comes back
  // in the result instead of as an exception.
  return kestrum::rebuild_checked(*_db, item_id, output_dir, progress, stop, *_file_ops);
}

VerifyResult KestrumArchive::verify_item(std::int64_t item_id, const ProgressFn& progress,
                                         const CancelToken& stop) const {
  return verify_stored_item(*_db, item_id, progress, stop, *_file_ops);
}

std::string KestrumArchive::remove_item(std::int64_t item_id, const CancelToken& stop) const {
  return kestrum::remove_item(*_paths, *_db, _logger, item_id, *_file_ops, stop);
}

ImportSummary KestrumArchive::import_files(const std::vector<std::string>& files,
                                           std::int64_t split_mb, const ImportSink& sink,
                                           const ProgressFn& progress,
                                           const CancelToken& stop) const {
  // The index and file operations are not passed separately, as the ingester already holds the
  // ones this archive was built with.
  return kestrum::import_files(*_ingester, files, split_mb, sink, progress, stop);
}

ImportSummary KestrumArchive::import_folder(const std::string& dir, std::int64_t split_mb,
                                            const ImportSink& sink, const ProgressFn& progress,
                                            const CancelToken& stop) const {
  return kestrum::import_folder(*_ingester, dir, split_mb, sink, progress, stop);
}

VerifyAllSummary KestrumArchive::verify_all(const VerificationSink& sink,
                                            const ProgressFn& progress,
                                            const CancelToken& stop) const {
  return kestrum::verify_all(*_db, *_file_ops, sink, progress, stop);
}

IdentityRecord KestrumArchive::identify(std::int64_t item_id) const {
  // The fallback lets an explicit request work even when the archive was built without a catalog.
  // Both branches of the conditional are const lvalues, so nothing is copied; `own` has to outlive
  // the call that refers to it.
  const OsCatalog own;
  return identify_item(*_db, item_id, *_file_ops, _catalog ? *_catalog : own);
}

IdentifySummary KestrumArchive::identify_all(const IdentificationSink& sink,
                                             const CancelToken& stop) const {
  const OsCatalog own;
  // Unlike the backfill in open, this passes false, to cover items that already have an identity,
  // and gives no limit on their number.
  return identify_items(*_db, *_file_ops, _catalog ? *_catalog : own, false, sink, stop);
}

// Uses nothing of the plan but its item, and never touches the drive. Although const, it can write
// to the index, because an item without an identity is identified first.
std::optional<std::string> KestrumArchive::write_warning(const WritePlan& plan) const {
  const OsCatalog own;
  return kestrum::write_warning(*_db, plan.item, *_file_ops, _catalog ? *_catalog : own);
}

std::vector<Unaccounted> KestrumArchive::check() const {
  return check_archive(*_paths, *_db);
}

ProveResult KestrumArchive::prove(std::int64_t item_id, const ProgressFn& progress,
                                  const CancelToken& stop) const {
  return prove_item(*_paths, *_db, *_file_ops, item_id, progress, stop);
}

// The keyring object is made for this one call, as in keys and remove_key, so none is kept in the
// archive.
std::vector<KeyInfo> KestrumArchive::add_keys(std::string_view key_data,
                                              const std::string& source) const {
  return Keyring(keyring_home(*_paths)).add(key_data, source);
}

std::vector<KeyInfo> KestrumArchive::keys() const {
  return Keyring(keyring_home(*_paths)).list();
}

KeyInfo KestrumArchive::remove_key(std::string_view fingerprint) const {
  return Keyring(keyring_home(*_paths)).remove(fingerprint);
}

// The connection is a temporary that lives until the end of the full expression, long enough for
// the call that uses it. The system state is likewise read anew, so two listings can differ.
std::vector<DriveChoice> KestrumArchive::drives() const {
  return drive_choices(*connect_drives(_drive_source), archive_system_state(*_paths));
}

std::vector<Drive> KestrumArchive::checkable_drives() const {
  return kestrum::checkable_drives(*connect_drives(_drive_source));
}

// The state is read once here and judged for the plan; write_to_drive asks for it again, since
// mounts can change while a user confirms.
WritePlan KestrumArchive::plan_drive_write(std::int64_t item_id, const std::string& device) const {
  return kestrum::plan_drive_write(*_db, *connect_drives(_drive_source),
                                   archive_system_state(*_paths), item_id, device);
}

DriveWriteResult KestrumArchive::write_to_drive(const WritePlan& plan, const ProgressFn& progress,
                                                const CancelToken& stop) const {
  // The lambda owns a share of the layout instead of capturing `this`. It is passed as a function,
  // not as a finished state, so that the writer can read the state at the moment of writing rather
  // than rely on what held when the plan was made.
  const std::shared_ptr<const KestrumPaths> paths = _paths;
  return kestrum::write_to_drive(
      *_db, *connect_drives(_drive_source), plan, [paths] { return archive_system_state(*paths); },
      progress, stop, *_file_ops);
}

BootOutcome KestrumArchive::boot_item(std::int64_t item_id, const BootOptions& options,
                                      const CancelToken& stop) const {
  return boot_stored_item(*_db, item_id, options, stop, *_file_ops);
}

std::vector<DriveWriteOutcome> KestrumArchive::write_to_drives(const std::vector<WritePlan>& plans,
                                                               const DrivesProgressFn& progress,
                                                               const CancelToken& stop) const {
  const std::shared_ptr<const KestrumPaths> paths = _paths;
  // One connection and one state function serve all the plans of this call.
  return kestrum::write_to_drives(
      *_db, *connect_drives(_drive_source), plans, [paths] { return archive_system_state(*paths); },
      progress, stop, *_file_ops);
}

DriveCheckResult KestrumArchive::check_drive(const std::string& device, const ProgressFn& progress,
                                             const CancelToken& stop) const {
  // No system state goes along, unlike for a write: the drive is only read, so a mounted one is
  // acceptable.
  return kestrum::check_drive(*_db, *connect_drives(_drive_source), device, progress, stop);
}

bool KestrumArchive::sync_to_medium(const MediumRecord& medium, const MountedMedium& mounted,
                                    const std::string& dir, const std::vector<ItemRow>& items,
                                    const MediaLineSink& report, const CancelToken& stop) const {
  // `medium` and `mounted` must belong together, as returned by mounted_medium; nothing here
  // compares them.
  return kestrum::sync_to_medium(*_db, medium, mounted, dir, items, report, stop, *_file_ops);
}

ScanResult KestrumArchive::scan_medium(const MediumRecord& medium, const MountedMedium& mounted,
                                       const CancelToken& stop) const {
  return kestrum::scan_medium(*_db, medium, mounted, stop, *_file_ops);
}

std::int64_t KestrumArchive::add_watch(const std::string& url, std::optional<std::int64_t> keep,
                                       const CancelToken& stop) const {
  // Goes through the ingester, while listing and removing watches need just the index, because
  // adding one also fetches and checks the publisher's folder.
  return add_watch_on(*_ingester, url, keep, stop);
}

std::vector<WatchRecord> KestrumArchive::watches() const {
  return list_watches(*_db);
}

void KestrumArchive::remove_watch(std::int64_t watch_id) const {
  forget_watch(*_db, watch_id);
}

bool KestrumArchive::check_watches(const WatchChoice& choice, const WatchLineSink& sink,
                                   const ProgressFn& progress, const CancelToken& stop) const {
  return kestrum::check_watches(*_ingester, choice, sink, progress, stop);
}

}  // namespace kestrum
