#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/kestrum_archive.h"
#include "window/action_gate.h"
#include "window/bound_text.h"
#include "window/dialogs.h"
#include "window/drive_source_choice.h"
#include "window/job_controller.h"
#include "window/job_event.h"

class QFrame;
class QMenu;
class QScrollBar;

namespace kestrum::window {

// The current layout and archive, each replaced by an opening as soon as the
// new one exists.
using CurrentArchive = kestrum::OpeningState;

class ActivityLog;
class DetailPane;
class IndexWatch;
class ItemTable;
class ItemView;
class JobArea;
class Sidebar;

// The main window: it assembles the sidebar, the item view, the detail pane
// and the job area, hands each job to its job controller and shows each
// job's end by the type of its result. Everything here runs on the interface
// thread, except current() and log(), which the job worker calls too.
class QuillfenApp : public QMainWindow {
  Q_OBJECT

 public:
  // Builds the window and opens the archive at the default root. Dialogs go
  // through `dialogs`. Destroying the window stops a job that still runs, as
  // quitting does, waits for its clean-up and joins its thread.
  explicit QuillfenApp(std::shared_ptr<Dialogs> dialogs = make_qt_dialogs(),
                       QWidget* parent = nullptr);
  ~QuillfenApp() override;

  // The files the program was started with, offered for ingest as a drop of
  // them is: one goes into the "Local ISO" entry, ready for "Ingest Local
  // ISO"; several are imported as one job once the user answers Yes to one
  // question. Nothing is copied without that press or answer. Interface
  // thread, once the window is shown.
  void offer_files(const QStringList& files);

  // The widgets the window is assembled of, and its job controller; owned by
  // the window. Interface thread.
  Sidebar& sidebar() const { return *_sidebar; }
  JobArea& job_area() const { return *_job_area; }
  ItemTable* item_table() const;
  QScrollBar* table_scrollbar() const;
  QMenu* item_menu() const;
  DetailPane* detail_pane() const { return detail; }
  JobController& jobs() { return _jobs; }

  // A snapshot of the current archive objects (read under the lock). Any thread.
  CurrentArchive current() const;

  // Starts `operation` as a job under `label`, shown on the status line with
  // the job's progress and Cancel; warns "A job is already running" instead
  // while one runs. Interface thread.
  void run_job(const QString& label, JobOperation operation) {
    _run_job(label, std::move(operation));
  }

  // "Refresh Index": refills the table from the current index and says so on
  // the status line; a failure is shown in the error dialog. Interface thread.
  void refresh_table();

  // Puts `message` on the status line (waiting for the interface thread when
  // called on another) and appends it to the current archive's log. Any thread.
  void log(const std::string& message) { _log(message); }

  // Imports `files` as one job, as a drop of several does. Interface thread.
  void import_files(const QStringList& files) { _import_files(files); }

  // Where the archives of this window find the drives; the machine's when
  // unset. Counts from the next drive operation, the open archive's too.
  // Interface thread, before the command that uses it.
  void set_drive_system(kestrum::DriveSource make) { _drive_source.choose(std::move(make)); }
  // Changes the options each virtual machine starts with (by default it
  // opens its own window). Interface thread.
  void set_boot_setup(std::function<void(kestrum::BootOptions&)> setup) {
    _boot_setup = std::move(setup);
  }

 private:
  JobController _jobs{
      this, [this](const kestrum::Progress& progress, std::optional<double> mb_per_second) {
        _show_progress(progress, mb_per_second);
      }};

  void _style();
  void _build_ui();
  void _build_main(QFrame* parent);
  void _choose_kestrum();
  void _choose_file();
  void _initialize_kestrum();
  void _run_job(const QString& label, JobOperation operation);
  // "Cancel": asks the running job to stop.
  void _cancel_job();
  void _ingest_local();
  void _download_ingest();
  void _verify_selected();
  void _rebuild_selected();
  void _open_kestrum();
  std::optional<std::int64_t> _selected_item_id();
  void _on_select();
  void _poll_queue();
  void _log(const std::string& message);

  // The jobs that the item table's context menu and Delete key start (the
  // menu and keys are the item view's; these are in quillfen_app_menu.cc).
  static inline const QString VERIFY_ALL_LABEL = "Verifying all items...";
  void _remove_selected();
  void _verify_all();
  void _copy_selected_sha256();
  void _show_selected_in_folder();
  void _import_files(const QStringList& files);

  // Writing the selected item onto a drive (quillfen_app_drives.cc).
  static inline const QString WRITE_LABEL = "Writing to drive...";
  void _write_selected_to_drive();
  // Shows the lines a finished write ended with (one a drive), as a
  // verification's result.
  void _show_write_result(const DrivesWritten& written);
  // Checking which archived image a drive holds, as a job.
  static inline const QString CHECK_LABEL = "Checking a drive...";
  void _check_drive();
  void _show_check_result(const std::string& line);
  // Where the drives come from, given to each archive at its opening.
  DriveSourceChoice _drive_source;

  // Checking the watched release folders and downloading what is new
  // (quillfen_app_updates.cc).
  static inline const QString CHECK_UPDATES_LABEL = "Checking for updates...";
  static inline const QString FETCH_UPDATE_LABEL = "Downloading update...";
  void _check_for_updates();
  // Lists what a check found; "Download" fetches that image.
  void _show_updates(const std::vector<kestrum::WatchLine>& lines);
  void _download_update(std::int64_t watch_id, const std::string& name);
  // Shows the lines a download of an update ended with.
  void _show_update_result(const UpdateFetched& fetched);
  // Starting the selected item in a virtual machine, as a job that Cancel
  // stops (quillfen_app_machines.cc). `_boot_setup`, for tests, changes the
  // options (by default the machine opens its own window).
  void _start_selected_in_machine();
  std::function<void(kestrum::BootOptions&)> _boot_setup;

  // The status line's text, shown by the job area.
  BoundText* status_var = nullptr;

  // Widgets that the behaviour reads or fills.
  DetailPane* detail = nullptr;
  Sidebar* _sidebar = nullptr;
  ItemView* _item_view = nullptr;
  JobArea* _job_area = nullptr;
  // What the root entry shows first.
  QString _root_text_at_start;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // While a job runs, closing asks first; a yes cancels the job and waits
  // for its clean-up before the window closes.
  void closeEvent(QCloseEvent* event) override;

 private:
  // Makes the pieces an opening has built so far current; the others stay.
  void _put_in_place(const CurrentArchive& built);
  // After a failed opening that left the archive `archive_before` current, puts
  // the root text of the archive opened last back in the root path entry.
  void _restore_open_root(const std::shared_ptr<const kestrum::KestrumArchive>& archive_before);
  // The menu bar and the commands only it offers (quillfen_app_more.cc).
  void _build_menu_bar();
  void _quit();
  void _import_folder();
  void _ingest_expected_sha256();
  void _ingest_with_sums_file();
  void _download_expected_sha256();
  void _download_with_sums_url();
  // The expected digest typed by the user, or nullopt after a cancel or a
  // warning that it is none.
  std::optional<QString> _ask_sha256();
  void _ingest_checked(const kestrum::SumsChoice& sums);
  void _download_checked(const kestrum::SumsChoice& sums);
  void _check_archive();
  void _recover_index();
  void _prove_selected();
  void _where_selected();
  void _list_drives();
  void _add_key();
  void _list_keys();
  void _remove_key();
  void _register_medium();
  void _list_media();
  void _scan_medium();
  void _forget_medium();
  void _sync_selected_to_medium();
  // Enables the commands that can run now (a selection, no job running).
  void _update_actions();
  // Window-wide keys: F5 refreshes, Ctrl+Q quits, Ctrl+L shows the
  // activity; Return in the URL entry downloads; a click on the status line
  // shows the activity (quillfen_app_keys.cc).
  void _build_shortcuts();
  // The activity since the window opened, in a dialog.
  void _show_activity();
  // Asks whether to store another copy of an image whose content item
  // `known_id` has; called on the job's worker, asked on the interface thread.
  bool _ask_store_copy(const std::string& name, std::int64_t known_id);
  // The error dialog with the failure's message.
  void _show_failure(const std::exception& error);
  // Calls `use` with the selected item as the index has it now. Without a
  // selection, warns "Select an item first"; does nothing when no index is
  // open or the item has gone; shows a failure of the read or of `use`.
  void _with_selected_item(const std::function<void(const kestrum::ItemRow&)>& use);
  // Opens `folder` in the desktop's file manager, or shows its path when
  // there is none; throws when the file manager cannot be started.
  void _open_folder(const QString& folder);
  // The engine a job works with; throws "No archive is open" without one.
  static const kestrum::KestrumArchive& _require(
      const std::shared_ptr<const kestrum::KestrumArchive>& engine);
  // 1280x760, or taller when the sidebar needs it, but no larger than the
  // screen's available area (down to the minimum size). Called once the
  // widgets are built.
  QSize _first_size();
  static constexpr int MIN_WIDTH = 960;
  static constexpr int MIN_HEIGHT = 600;
  // Fills the detail area with the item's text; false when the item is not
  // in the index. Throws when the index cannot be read.
  bool _show_detail(std::int64_t item_id);
  // refresh_table's work; throws when the index cannot be listed, leaving
  // the table empty. `announce` puts "Index refreshed" on the status line.
  void _refill_table(bool announce = true);
  // Refills the table from the current index without touching the status
  // line, as another process's change asks; a failure leaves the rows as
  // they were and is not shown.
  void _refresh_quietly();
  // The id of the selected row, or nullopt; shows no dialog.
  std::optional<std::int64_t> _selected_id_quietly() const;
  // Puts `listed` in the table; item `selected_id` is selected and shown in
  // the detail area when it is listed, else the area is cleared.
  void _show_rows(std::vector<kestrum::ListRow> listed, std::optional<std::int64_t> selected_id);
  // One event taken by a poll pass; throws when showing it fails.
  void _handle_event(const JobEvent& event);
  // A job's result, shown by its type; one of no result is shown as a failure.
  void _show_result(const JobEvent& event);
  // The split size, or nullopt after a warning dialog with the refusal.
  std::optional<std::int64_t> _read_split_mb();
  // `mb_per_second` is shown once a rate has been measured.
  void _show_progress(const kestrum::Progress& progress, std::optional<double> mb_per_second);

  std::shared_ptr<Dialogs> _dialogs;
  ActionGate _gate;
  ActivityLog* _activity = nullptr;
  IndexWatch* _index_watch = nullptr;
  mutable std::mutex _current_mutex;
  CurrentArchive _current;
  // The root text of the last opening that completed.
  std::optional<QString> _open_root_text;
  // Where the file chooser and the output folder chooser start next: the
  // folder of the last chosen ISO and the last chosen output folder.
  QString _last_iso_folder;
  QString _last_output_folder;
  // True while closing waits for a cancelled job.
  bool _closing = false;
};

}  // namespace kestrum::window
