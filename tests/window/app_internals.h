/*
 * Gives window tests a handle on a running QuillfenApp. internals() builds an AppInternals from
 * the app, which copies the window's widget pointers once and keeps a reference to the app itself.
 * Method calls go through that reference, so they act on the live window and share its state. The
 * handle owns nothing of the window, so the app must outlive it.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "index/kestrum_db.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/quillfen_app.h"

namespace window_test {

// What the tests read and drive inside the main window: its bound texts,
// widgets, job queue and the steps the program runs on its own. Each member
// is the window's own, under the same name.
class AppInternals {
 public:
  explicit AppInternals(kestrum::window::QuillfenApp& app)
      : kestrum_var(app.kestrum_var),
        file_var(app.file_var),
        url_var(app.url_var),
        split_var(app.split_var),
        status_var(app.status_var),
        tree(app.tree),
        detail(app.detail),
        tree_scrollbar(app.tree_scrollbar),
        status_label(app.status_label),
        progress_bar(app.progress_bar),
        cancel_button(app.cancel_button),
        item_menu(app.item_menu),
        event_queue(app.event_queue),
        _app(app) {}

  // The const fixes the pointer, not what it points to: a test can still change the text or
  // widget, but cannot aim the member elsewhere. With the reference members it also makes a handle
  // copyable but not assignable.
  kestrum::window::BoundText* const kestrum_var;
  kestrum::window::BoundText* const file_var;
  kestrum::window::BoundText* const url_var;
  kestrum::window::BoundText* const split_var;
  kestrum::window::BoundText* const status_var;
  kestrum::window::ItemTable* const tree;
  QPlainTextEdit* const detail;
  QScrollBar* const tree_scrollbar;
  QLabel* const status_label;
  QProgressBar* const progress_bar;
  QPushButton* const cancel_button;
  QMenu* const item_menu;
  kestrum::window::JobQueue& event_queue;

  kestrum::window::CurrentArchive current() const { return _app.current(); }
  // The current archive's index, on a connection of the test's own as
  // another process would open it; null before an archive is open.
  std::shared_ptr<const kestrum::KestrumDB> index() const {
    // One snapshot serves both the check and the path, and paths is dereferenced only once archive
    // is known to be set. Each call makes a new KestrumDB, so keep the result when several reads
    // should share one connection.
    const kestrum::window::CurrentArchive archive = current();
    return archive.archive ? std::make_shared<const kestrum::KestrumDB>(archive.paths->db)
                           : nullptr;
  }
  void _run_job(const QString& label, kestrum::window::JobOperation operation) {
    _app._run_job(label, std::move(operation));
  }
  std::int64_t _get_split_mb() { return _app._get_split_mb(); }
  void refresh_table() { _app.refresh_table(); }
  void _poll_queue() { _app._poll_queue(); }
  void _log(const std::string& message) { _app._log(message); }
  void _download_ingest() { _app._download_ingest(); }
  void _ingest_local() { _app._ingest_local(); }
  void _verify_selected() { _app._verify_selected(); }
  void _rebuild_selected() { _app._rebuild_selected(); }
  void _show_progress(const kestrum::Progress& progress, std::optional<double> mb_per_second) {
    _app._show_progress(progress, mb_per_second);
  }
  void _import_files(const QStringList& files) { _app._import_files(files); }
  void _write_selected_to_drive() { _app._write_selected_to_drive(); }
  // Replaces the function held before. It takes the options by reference, so it changes them in
  // place.
  void set_boot_setup(std::function<void(kestrum::BootOptions&)> setup) {
    _app._boot_setup = std::move(setup);
  }
  void _check_drive() { _app._check_drive(); }
  // What `make` captures by reference must stay alive for as long as the window may call it.
  void set_drive_system(std::function<std::shared_ptr<kestrum::DriveSystem>()> make) {
    _app._drive_system = std::move(make);
  }

 private:
  kestrum::window::QuillfenApp& _app;
};

inline AppInternals internals(kestrum::window::QuillfenApp& app) {
  return AppInternals(app);
}
// The pointer must not be null, as it is dereferenced here. Ownership stays with the caller, and
// resetting it leaves the handle dangling.
inline AppInternals internals(const std::unique_ptr<kestrum::window::QuillfenApp>& app) {
  return AppInternals(*app);
}

}  // namespace window_test
