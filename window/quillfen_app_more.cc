// The menu bar: the commands of kestrum beyond the sidebar's, each asked for
// through the dialogs and run as a job with progress and Cancel.
#include <QMenu>
#include <QMenuBar>
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/rules.h"
#include "engine/kestrum_archive.h"
#include "window/chooser_start.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"
#include "window/sidebar.h"

namespace kestrum::window {

namespace {

// Lines joined for a report, or `none` when there are none.
QString report_text(const std::vector<std::string>& lines, const QString& none) {
  // Callers that pass a sentence as `none` get a readable report for an empty result, and those
  // that pass an empty QString get an empty one.
  if (lines.empty())
    return none;
  // Newlines go only between the lines, with none at the end: "a" and "b" become "a\nb", and a
  // single line comes back unchanged.
  QStringList joined;
  for (const std::string& line : lines)
    joined << qstr(line);
  return joined.join('\n');
}

// Shows the phase on a busy bar until the engine reports bytes, or for good
// where it reports none.
void show_busy(const kestrum::ProgressFn& progress, kestrum::Phase phase) {
  // The progress function may be empty, and calling an empty one would throw, so it is tested
  // first. No bytes done and a total of -1 is the pair that asks for the busy bar.
  if (progress)
    progress(kestrum::Progress{phase, 0, -1});
}

// Ends the job as cancelled when Cancel came during work that cannot stop
// part-way: before it changes anything, or before a read-only report.
void stop_point(const kestrum::CancelToken& stop) {
  // Throwing, rather than returning a flag, leaves the whole job from here, so no statement after
  // a stop_point runs once Cancel has come. That makes its place in a job matter: before the call
  // that changes the archive, never after it.
  if (stop.stop_requested())
    throw kestrum::KestrumCancelled();
}

// The user id is optional in a key. Without one the line is the bare fingerprint, with no trailing
// space.
QString key_line(const kestrum::KeyInfo& key) {
  return qstr(key.fingerprint) + (key.user_id.empty() ? QString() : " " + qstr(key.user_id));
}

}  // namespace

// Commands go in through the local `add`, which both connects the action and registers it with the
// gate. An action put straight into a menu would miss the gate and stay enabled while a job runs
// or nothing is selected.
void QuillfenApp::_build_menu_bar() {
  QMenuBar* bar = menuBar();
  bar->setObjectName("menu_bar");
  // The pointer type fixes the shape of a command: a QuillfenApp method that takes nothing and
  // returns void. Anything a command needs it reads from the window or asks for itself.
  const auto add = [this](QMenu* menu, const QString& text, void (QuillfenApp::*command)(),
                          int needs) {
    QAction* action = menu->addAction(text, this, command);
    // `needs` is a set of flags, so one action can depend on several conditions at once.
    _gate.add(action, needs);
    return action;
  };
  const int idle = ActionGate::idle;
  // Both flags are combined because these commands read the selected item and then start a job.
  // The archive, media and key commands that start jobs work without a selection and need only
  // `idle`.
  const int item_job = ActionGate::selection | ActionGate::idle;

  QMenu* archive = bar->addMenu("&Archive");
  add(archive, "Import Folder...", &QuillfenApp::_import_folder, idle);
  add(archive, "Ingest with Expected SHA-256...", &QuillfenApp::_ingest_expected_sha256, idle);
  add(archive, "Ingest with Checksum File...", &QuillfenApp::_ingest_with_sums_file, idle);
  add(archive, "Download with Expected SHA-256...", &QuillfenApp::_download_expected_sha256, idle);
  add(archive, "Download with Checksum URL...", &QuillfenApp::_download_with_sums_url, idle);
  archive->addSeparator();
  add(archive, "Check Archive", &QuillfenApp::_check_archive, idle);
  add(archive, "Recover Index...", &QuillfenApp::_recover_index, idle);
  add(archive, "Check for Updates", &QuillfenApp::_check_for_updates, idle);
  archive->addSeparator();
  // Showing the activity and quitting start no job of their own, so they carry no condition and
  // can be used while one is running.
  add(archive, "Show Activity", &QuillfenApp::_show_activity, ActionGate::nothing);
  add(archive, "Quit", &QuillfenApp::_quit, ActionGate::nothing);

  QMenu* item = bar->addMenu("&Item");
  add(item, "Prove Origin", &QuillfenApp::_prove_selected, item_job);
  add(item, "Where Is It?", &QuillfenApp::_where_selected, item_job);
  add(item, "Copy to Medium...", &QuillfenApp::_sync_selected_to_medium, item_job);

  QMenu* media = bar->addMenu("&Media");
  add(media, "Register Medium...", &QuillfenApp::_register_medium, idle);
  add(media, "List Media", &QuillfenApp::_list_media, idle);
  add(media, "Scan Medium...", &QuillfenApp::_scan_medium, idle);
  add(media, "Forget Medium...", &QuillfenApp::_forget_medium, idle);
  media->addSeparator();
  add(media, "List Drives", &QuillfenApp::_list_drives, idle);

  QMenu* keys = bar->addMenu("&Keys");
  add(keys, "Add Key...", &QuillfenApp::_add_key, idle);
  add(keys, "List Keys", &QuillfenApp::_list_keys, idle);
  add(keys, "Remove Key...", &QuillfenApp::_remove_key, idle);
}

void QuillfenApp::_quit() {
  // Going through close() sends the window the same close event as its own close button, so
  // whatever handles that event applies to Quit too.
  close();
}

// The pattern of the commands here: ask the questions first, return quietly if one is dismissed,
// then start a job whose lambda holds copies of the answers. The job must not read widgets, since
// it runs apart from the window's thread.
void QuillfenApp::_import_folder() {
  const auto folder = _dialogs->choose_directory(this, "Choose folder to import",
                                                 remembered_or_home(_last_iso_folder));
  if (!folder)
    return;
  // An empty result ends the command before any job starts, so nothing has been copied by then.
  const auto split_mb = _read_split_mb();
  if (!split_mb)
    return;
  // The archive is taken when the command is given. The shared pointer held in the capture keeps
  // that archive alive and in use for the whole job, even if another root becomes current
  // meanwhile.
  _run_job("Importing folder...",
           [engine = current().archive, dir = folder->toStdString(), split_mb = *split_mb](
               const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
             // The reference is used by the per-file callback as well as by the closing lines. It
             // stays valid because the lambda's own `engine` holds the archive.
             const kestrum::KestrumArchive& archive = _require(engine);
             show_busy(progress, kestrum::Phase::copying);
             const kestrum::ImportSummary summary = archive.import_folder(
                 dir, split_mb,
                 [&archive](const kestrum::ImportedFile& file) {
                   archive.log(kestrum::imported_file_line(file));
                 },
                 progress, stop);
             // One text serves twice, as the closing log entry after the per-file entries and as
             // the job's result, so the two cannot differ.
             const std::string line = kestrum::import_summary_line(summary);
             archive.log(line);
             return JobLine{line};
           });
}

// Gives an empty optional both when the dialog is dismissed and when the text is no SHA-256. The
// second case has already been reported here, so callers only test the result and stay silent.
std::optional<QString> QuillfenApp::_ask_sha256() {
  const auto typed =
      _dialogs->ask_text(this, "Expected SHA-256", "The SHA-256 the image must have:", QString());
  if (!typed)
    return std::nullopt;
  // Blanks around a pasted digest are dropped before the check: 64 hex digits followed by a space
  // would otherwise count as 65 characters and be refused.
  const QString digest = typed->trimmed();
  if (!kestrum::is_sha256_hex(digest.toStdString())) {
    _dialogs->warning(this, app_name(), "Not a SHA-256: " + digest);
    return std::nullopt;
  }
  // Lower case gives one spelling for a digest, so "AB12..." and "ab12..." reach the engine as the
  // same text.
  return digest.toLower();
}

void QuillfenApp::_ingest_expected_sha256() {
  // The file is checked before the digest is asked for, so that nobody types 64 digits only to
  // learn that no image was picked. An entry of blanks counts as empty.
  if (_sidebar->file_text()->get().trimmed().isEmpty()) {
    _dialogs->warning(this, app_name(), "Pick a local ISO first");
    return;
  }
  if (const auto digest = _ask_sha256()) {
    // Only `sha256` is filled in. The checksum file command fills `sums` instead, so a choice
    // built here carries one kind of proof.
    kestrum::SumsChoice choice;
    choice.sha256 = digest->toStdString();
    _ingest_checked(choice);
  }
}

void QuillfenApp::_ingest_with_sums_file() {
  if (_sidebar->file_text()->get().trimmed().isEmpty()) {
    _dialogs->warning(this, app_name(), "Pick a local ISO first");
    return;
  }
  if (const auto sums = _dialogs->choose_file(this, "Choose checksum file", "All files (*)",
                                              remembered_or_home(_last_iso_folder))) {
    kestrum::SumsChoice choice;
    choice.sums = sums->toStdString();
    _ingest_checked(choice);
  }
}

// The common end of both checked ingests. It reads the file entry again and does not test it for
// being empty, so a new caller must make that test first, as the two present ones do.
void QuillfenApp::_ingest_checked(const kestrum::SumsChoice& sums) {
  const QString path = _sidebar->file_text()->get().trimmed();
  const auto split_mb = _read_split_mb();
  if (!split_mb)
    return;
  // `this` is captured besides the engine because the engine may ask, in the middle of the job,
  // whether to store a copy of a known item. The window therefore has to outlive the job.
  _run_job(
      "Ingesting local ISO...",
      [this, engine = current().archive, path = path.toStdString(), split_mb = *split_mb, sums](
          const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
        show_busy(progress, kestrum::Phase::copying);
        return _require(engine).ingest_file_asking(
            path, split_mb, progress, sums, stop,
            [this](const std::string& name, std::int64_t known_id) {
              return _ask_store_copy(name, known_id);
            });
      });
}

void QuillfenApp::_download_expected_sha256() {
  // The same order as for a local file: the entry is tested here, and _download_checked reads it
  // again without testing it.
  if (_sidebar->url_text()->get().trimmed().isEmpty()) {
    _dialogs->warning(this, app_name(), "Enter an ISO URL first");
    return;
  }
  if (const auto digest = _ask_sha256()) {
    kestrum::SumsChoice choice;
    choice.sha256 = digest->toStdString();
    _download_checked(choice);
  }
}

void QuillfenApp::_download_with_sums_url() {
  if (_sidebar->url_text()->get().trimmed().isEmpty()) {
    _dialogs->warning(this, app_name(), "Enter an ISO URL first");
    return;
  }
  const auto sums =
      _dialogs->ask_text(this, "Checksum URL", "The URL of the checksum file:", QString());
  // A dismissed dialog and a blank answer end the command alike, without a warning and without a
  // download.
  if (sums && !sums->trimmed().isEmpty()) {
    kestrum::SumsChoice choice;
    // `sums` carries a URL here, where the local ingest puts a file path in the same field.
    choice.sums = sums->trimmed().toStdString();
    _download_checked(choice);
  }
}

void QuillfenApp::_download_checked(const kestrum::SumsChoice& sums) {
  const QString url = _sidebar->url_text()->get().trimmed();
  const auto split_mb = _read_split_mb();
  if (!split_mb)
    return;
  // Unlike the local ingest, this job has no question to ask part-way, so it captures only values
  // and the shared archive, not the window.
  _run_job("Downloading and ingesting...",
           [engine = current().archive, url = url.toStdString(), split_mb = *split_mb, sums](
               const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
             show_busy(progress, kestrum::Phase::downloading);
             return _require(engine).download_and_ingest(url, split_mb, progress, sums, stop);
           });
}

void QuillfenApp::_check_archive() {
  _run_job("Checking archive...",
           [engine = current().archive](const kestrum::ProgressFn& progress,
                                        const kestrum::CancelToken& stop) -> JobResult {
             // The check only lists folders and reads the index: it reports
             // no bytes and cannot stop part-way.
             show_busy(progress, kestrum::Phase::verifying);
             // The findings are turned into text inside the job, so only finished strings are
             // handed back for display.
             std::vector<std::string> lines;
             for (const kestrum::Unaccounted& finding : _require(engine).check())
               lines.push_back(kestrum::describe(finding));
             // A Cancel that came during the check discards the findings here, and no report is
             // shown.
             stop_point(stop);
             // The status line gives only the number while the report lists the findings: three of
             // them give "Check: 3 unaccounted".
             const QString status =
                 lines.empty() ? QString("Check: everything accounted for")
                               : "Check: " + QString::number(lines.size()) + " unaccounted";
             return TextReport{"Check Archive", report_text(lines, "Everything is accounted for."),
                               status};
           });
}

void QuillfenApp::_recover_index() {
  // Recovery needs the layout, not an open archive. _put_in_place can set the paths without an
  // archive, so this command still works when the index could not be opened, which is when it is
  // needed most.
  const auto paths = current().paths;
  if (!paths)
    return;
  if (!_dialogs->question(this, app_name(),
                          "Rebuild the index from the stored files? A damaged index is moved "
                          "aside first.",
                          "Recover", "Cancel"))
    return;
  // `paths` is a copy of the pointer taken before the question, so the job rebuilds the root that
  // was current then, whatever is opened later.
  _run_job("Recovering index...",
           [this, paths](const kestrum::ProgressFn& progress,
                         const kestrum::CancelToken& stop) -> JobResult {
             show_busy(progress, kestrum::Phase::verifying);
             std::vector<std::string> lines;
             // The messages go through _log, which makes a worker wait until the window's thread
             // has shown the text. That thread must never block waiting for this job, or each
             // would wait for the other.
             const kestrum::RecoverSummary summary = kestrum::recover_index(
                 *paths, [this](const std::string& message) { _log(message); },
                 [&lines](const kestrum::RecoveredItem& item) {
                   lines.push_back(kestrum::recovered_item_line(item));
                 },
                 stop, progress);
             const std::string line = kestrum::recover_summary_line(summary);
             // The summary goes in last, so the list holds at least one line and the empty
             // fallback below never shows. No stop_point follows: a recovery that has finished is
             // reported even if Cancel came late.
             lines.push_back(line);
             return TextReport{"Recover Index", report_text(lines, QString()), qstr(line)};
           });
}

void QuillfenApp::_prove_selected() {
  // The id is fixed before the job starts, so selecting another row meanwhile does not change
  // which item is proven.
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  _run_job("Proving origin...",
           [engine = current().archive, item_id = *item_id](
               const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
             show_busy(progress, kestrum::Phase::verifying);
             const kestrum::ProveResult result = _require(engine).prove(item_id, progress, stop);
             // An answer found without reading the stored bytes comes after Cancel too.
             stop_point(stop);
             return TextReport{"Prove Origin", qstr(result.line), qstr(result.line)};
           });
}

void QuillfenApp::_where_selected() {
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  _run_job(
      "Finding copies...",
      [engine = current().archive, item_id = *item_id](
          const kestrum::ProgressFn&, const kestrum::CancelToken& stop) -> JobResult {
        std::vector<std::string> lines;
        // One line for each placement record, with the time and the result of its last recorded
        // verification. This reads what the index holds and does not look at the medium itself.
        for (const kestrum::PlacementRecord& placement : _require(engine).placements_of(item_id))
          lines.push_back(placement.medium_name + ": " + placement.path + " (verified " +
                          placement.verified_at + ", " + placement.result + ")");
        stop_point(stop);
        // With no placements the same sentence serves as report and status. With two, the report
        // has two lines and the status is "On 2 media".
        const QString text = report_text(lines, "Not on any medium");
        return TextReport{"Where Is It?", text,
                          lines.empty() ? text : "On " + QString::number(lines.size()) + " media"};
      });
}

void QuillfenApp::_list_drives() {
  // One snapshot is used for both the test and the read of `base`. Calling current() twice could
  // see two different layouts.
  const CurrentArchive archive = current();
  if (!archive.paths)
    return;
  // Judged under the layout in place: one whose index failed to open lists
  // its drives all the same.
  _run_job("Listing drives...",
           [source = _drive_source.source(), root = archive.paths->base](
               const kestrum::ProgressFn&, const kestrum::CancelToken& stop) -> JobResult {
             std::vector<std::string> lines;
             // A drive that is refused is not skipped: its refusal is handed to drive_line along
             // with the drive, and it is counted in the status too.
             for (const kestrum::DriveChoice& choice : kestrum::list_drives(source, root))
               lines.push_back(kestrum::drive_line(choice.drive, choice.refusal));
             stop_point(stop);
             return TextReport{"Drives", report_text(lines, "No USB stick or SD card found"),
                               QString::number(lines.size()) + " drives listed"};
           });
}

void QuillfenApp::_add_key() {
  const auto file = _dialogs->choose_file(this, "Choose public key file", "All files (*)",
                                          remembered_or_home(_last_iso_folder));
  if (!file)
    return;
  _run_job("Adding key...",
           [engine = current().archive, path = file->toStdString()](
               const kestrum::ProgressFn&, const kestrum::CancelToken& stop) -> JobResult {
             // Reading the file changes nothing, so it may come before the stop point. After that
             // point the keys are added and Cancel no longer has an effect in this job.
             const std::string data = kestrum::read_small_file(path);
             stop_point(stop);
             QStringList lines;
             // One file can hold several keys, so the report has a line for each key the archive
             // says it added.
             for (const kestrum::KeyInfo& key : _require(engine).add_keys(data, path))
               lines << "Added " + key_line(key);
             // The status shows only the first added key. value(0) gives an empty string for an
             // empty list, where indexing would be out of range.
             return TextReport{"Keys", lines.join('\n'), lines.value(0)};
           });
}

void QuillfenApp::_list_keys() {
  _run_job("Listing keys...",
           [engine = current().archive](const kestrum::ProgressFn&,
                                        const kestrum::CancelToken& stop) -> JobResult {
             QStringList lines;
             for (const kestrum::KeyInfo& key : _require(engine).keys())
               lines << key_line(key);
             // Listing changes nothing, so the stop point can come after the work; it only keeps a
             // cancelled job from showing a report.
             stop_point(stop);
             return TextReport{"Keys", lines.isEmpty() ? QString("No keys") : lines.join('\n'),
                               QString::number(lines.size()) + " keys"};
           });
}

void QuillfenApp::_remove_key() {
  const auto fingerprint =
      _dialogs->ask_text(this, "Remove Key", "The key's full fingerprint:", QString());
  if (!fingerprint || fingerprint->trimmed().isEmpty())
    return;
  _run_job("Removing key...",
           [engine = current().archive, fingerprint = fingerprint->trimmed().toStdString()](
               const kestrum::ProgressFn&, const kestrum::CancelToken& stop) -> JobResult {
             // The last moment for Cancel. A stop point after the removal would report as
             // cancelled a key that is already gone.
             stop_point(stop);
             // remove_key returns the key it removed, so the report can show its user id as well
             // as the fingerprint that was typed.
             const kestrum::KeyInfo removed = _require(engine).remove_key(fingerprint);
             const QString line = "Removed " + key_line(removed);
             return TextReport{"Keys", line, line};
           });
}

void QuillfenApp::_register_medium() {
  const auto mount_point = _dialogs->choose_directory(this, "Choose where the medium is mounted",
                                                      remembered_or_home(QString()));
  if (!mount_point)
    return;
  const auto name = _dialogs->ask_text(this, "Register Medium",
                                       "The name to know it by (empty: its label):", QString());
  // Only a dismissed dialog stops here. An empty name is a valid answer, unlike in the scan,
  // forget and copy commands, because the label can take its place.
  if (!name)
    return;
  _run_job("Registering medium...",
           [engine = current().archive, mount = mount_point->toStdString(),
            name = name->trimmed().toStdString()](const kestrum::ProgressFn&,
                                                  const kestrum::CancelToken& stop) -> JobResult {
             const kestrum::KestrumArchive& archive = _require(engine);
             // The medium is probed inside the job, from the chosen mount folder, and the record
             // starts from the identity found there. Only the name and the two times are set by
             // this command.
             const kestrum::MountedMedium mounted = kestrum::probe_medium(mount);
             kestrum::MediumRecord medium = mounted.identity;
             // A typed name wins over the label. With nothing typed and the label "BACKUP" the
             // medium is named "BACKUP"; with both empty the job fails before anything is
             // registered.
             medium.name = name.empty() ? medium.label : name;
             if (medium.name.empty())
               throw kestrum::KestrumError("The medium has no label: give it a name");
             // One reading of the clock fills both fields, so a new medium has exactly equal times
             // for added and seen.
             medium.added_at = medium.seen_at = kestrum::utc_now();
             // Probing and naming are done and the archive is still unchanged, so this is the last
             // place where Cancel can take effect cleanly.
             stop_point(stop);
             archive.add_medium(medium);
             const QString line = "Registered " + qstr(medium.name) + " (" + qstr(medium.fs_type) +
                                  ", UUID " + qstr(medium.uuid) + ")";
             return TextReport{"Media", line, line};
           });
}

void QuillfenApp::_list_media() {
  _run_job("Listing media...",
           [engine = current().archive](const kestrum::ProgressFn&,
                                        const kestrum::CancelToken& stop) -> JobResult {
             const kestrum::KestrumArchive& archive = _require(engine);
             std::vector<std::string> lines;
             // The count of placements is asked for separately for each medium, so this loop makes
             // one more call to the archive per line.
             for (const kestrum::MediumRecord& medium : archive.media())
               lines.push_back(kestrum::medium_line(medium, archive.placement_count(medium.id)));
             stop_point(stop);
             return TextReport{"Media", report_text(lines, "No media registered"),
                               QString::number(lines.size()) + " media registered"};
           });
}

void QuillfenApp::_scan_medium() {
  const auto name = _dialogs->ask_text(this, "Scan Medium", "The medium's name:", QString());
  if (!name || name->trimmed().isEmpty())
    return;
  _run_job("Scanning medium...",
           [engine = current().archive, name = name->trimmed().toStdString()](
               const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
             // The scan reports no bytes: its phase shows on a busy bar.
             show_busy(progress, kestrum::Phase::verifying);
             const kestrum::KestrumArchive& archive = _require(engine);
             // The typed name yields both the registered record and the mounted medium, and the
             // scan needs the two together.
             const auto [medium, mounted] = archive.mounted_medium(name);
             const kestrum::ScanResult scan = archive.scan_medium(medium, mounted, stop);
             // Damage is a finding, not a failure: the job ends normally, the lines are shown
             // either way, and only the status text differs.
             return TextReport{
                 "Scan Medium", report_text(scan.lines, "Nothing on the medium"),
                 scan.damaged ? QString("Scan found damage") : QString("Scan complete")};
           });
}

void QuillfenApp::_forget_medium() {
  const auto name = _dialogs->ask_text(this, "Forget Medium", "The medium's name:", QString());
  if (!name || name->trimmed().isEmpty())
    return;
  _run_job("Forgetting medium...",
           [engine = current().archive, name = name->trimmed().toStdString()](
               const kestrum::ProgressFn&, const kestrum::CancelToken& stop) -> JobResult {
             stop_point(stop);
             // A false result means that no medium had this name. It becomes an error, so that a
             // mistyped name is not answered with "Forgot".
             if (!_require(engine).remove_medium(name))
               throw kestrum::KestrumError("No medium named " + name);
             const QString line = "Forgot " + qstr(name);
             return TextReport{"Media", line, line};
           });
}

void QuillfenApp::_sync_selected_to_medium() {
  // The selection is settled before the name is asked for, so the question never comes up without
  // an item to copy.
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  const auto name = _dialogs->ask_text(this, "Copy to Medium", "The medium's name:", QString());
  if (!name || name->trimmed().isEmpty())
    return;
  _run_job("Copying to medium...",
           [engine = current().archive, item_id = *item_id, name = name->trimmed().toStdString()](
               const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
             // The copy reports no bytes: its phase shows on a busy bar.
             show_busy(progress, kestrum::Phase::copying);
             const kestrum::KestrumArchive& archive = _require(engine);
             const auto [medium, mounted] = archive.mounted_medium(name);
             // The job holds only the id, so the row is read afresh from the index. An item that
             // has gone since it was selected ends the job with an error before anything is
             // copied.
             const std::optional<kestrum::ItemRow> item = archive.get_item(item_id);
             if (!item)
               throw kestrum::item_not_found(item_id);
             std::vector<std::string> lines;
             // The engine takes a list of items, and this command hands it exactly one. The lines
             // it reports are collected as they come, and `stop` is passed on so that it can react
             // to Cancel itself.
             const bool verified = archive.sync_to_medium(
                 medium, mounted, "", {*item},
                 [&lines](const std::string& line) { lines.push_back(line); }, stop);
             // A failed read-back does not throw: the report still shows the collected lines, and
             // the status is what tells the user that the copy did not match.
             return TextReport{
                 "Copy to Medium", report_text(lines, QString()),
                 verified ? QString("Copied and read back") : QString("Read-back mismatch")};
           });
}

}  // namespace kestrum::window
