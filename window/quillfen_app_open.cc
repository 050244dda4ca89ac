// Opening an archive root, the item table and the activity log.
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QStringList>
#include <QThread>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "archive/root_text.h"
#include "engine/kestrum_archive.h"
#include "window/chooser_start.h"
#include "window/detail_pane.h"
#include "window/index_watch.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/item_view.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"
#include "window/sidebar.h"

namespace kestrum::window {

CurrentArchive QuillfenApp::current() const {
  std::lock_guard lock(_current_mutex);
  return _current;
}

void QuillfenApp::_put_in_place(const CurrentArchive& built) {
  {
    std::lock_guard lock(_current_mutex);
    if (built.paths)
      _current.paths = built.paths;
    if (built.archive)
      _current.archive = built.archive;
  }
  if (built.archive)
    _index_watch->watch(*built.archive);
}

void QuillfenApp::_show_failure(const std::exception& error) {
  _dialogs->error(this, app_name(), QString::fromUtf8(error.what()));
}

void QuillfenApp::_choose_kestrum() {
  if (auto folder = _dialogs->choose_directory(this, "Choose kestrum root",
                                               root_chooser_start(_sidebar->root_text()->get()))) {
    _sidebar->root_text()->set(*folder);
  }
}

void QuillfenApp::_initialize_kestrum() {
  const QString typed = _sidebar->root_text()->get();
  const auto archive_before = current().archive;
  // The text as typed: blanks stay, only a leading "~" or "~user" is
  // expanded, and a relative root is taken from the working folder as
  // kestrum takes it.
  std::string root;
  try {
    root = kestrum::absolute_root_text(typed.toStdString());
  } catch (const std::exception& error) {
    // An unknown "~user" or an unreadable working folder: nothing has been
    // replaced.
    _show_failure(error);
    _restore_open_root(archive_before);
    return;
  }

  try {
    // Each piece becomes current as soon as it exists, so a failure part-way
    // leaves the pieces built so far in place.
    kestrum::EngineOptions options;
    options.drives = _drive_source.source();
    const auto opened = kestrum::KestrumArchive::open(
        root, kestrum::ArchiveUse::create,
        [this](const kestrum::KestrumPaths&) -> kestrum::Logger {
          return [this](const std::string& message) { _log(message); };
        },
        [this](const CurrentArchive& built) { _put_in_place(built); }, std::move(options));
    _log("Kestrum initialized at " + opened->paths()->base);
    _refill_table();
    _open_root_text = typed;
  } catch (const std::exception& error) {
    _show_failure(error);
    _restore_open_root(archive_before);
  }
}

void QuillfenApp::_restore_open_root(
    const std::shared_ptr<const kestrum::KestrumArchive>& archive_before) {
  // While the table still shows the archive opened before, the entry names it
  // too; the error dialog has named the root that failed.
  if (_open_root_text && current().archive == archive_before)
    _sidebar->root_text()->set(*_open_root_text);
}

void QuillfenApp::refresh_table() {
  // "Refresh Index" and the job poll end here: a failure is shown, not passed on.
  try {
    _refill_table();
  } catch (const std::exception& error) {
    _show_failure(error);
  }
}

void QuillfenApp::_refill_table(bool announce) {
  const CurrentArchive archive = current();
  if (!archive.archive)
    return;
  const std::optional<std::int64_t> selected_id = _selected_id_quietly();
  // The old rows go first, so that two lists never take memory at once;
  // an index that cannot be listed leaves the table empty.
  _item_view->clear_rows();
  _show_rows(archive.archive->list_items(), selected_id);
  if (announce)
    status_var->set("Index refreshed");
}

void QuillfenApp::_refresh_quietly() {
  const CurrentArchive archive = current();
  if (!archive.archive)
    return;
  try {
    _show_rows(archive.archive->list_items(), _selected_id_quietly());
  } catch (const std::exception&) {
    // The table keeps its rows; the user's own refresh shows the failure.
  }
}

std::optional<std::int64_t> QuillfenApp::_selected_id_quietly() const {
  return _item_view->selected_id();
}

void QuillfenApp::_show_rows(std::vector<kestrum::ListRow> listed,
                             std::optional<std::int64_t> selected_id) {
  // The selected item stays selected when it is still listed. Refilling is
  // not the user's change of selection: the reports of it are held back, so
  // no "Select an item first" comes up for a selection nobody asked for.
  // The state marks are a glance: an index that cannot give them shows
  // the rows without them.
  std::unordered_map<std::int64_t, kestrum::ItemGlance> glances;
  try {
    if (const auto archive = current().archive)
      glances = archive->glances();
  } catch (const std::exception&) {
  }
  const bool reselected = _item_view->show_rows(std::move(listed), std::move(glances), selected_id);
  _update_actions();
  // The detail area shows the selected item as it is now, or nothing.
  if (!reselected || !_show_detail(*selected_id))
    detail->clear();
}

void QuillfenApp::_log(const std::string& message) {
  const QString text = qstr(message);
  if (QThread::currentThread() == thread()) {
    status_var->set(text);
  } else {
    // A worker hands the text over and waits until it is on the status line,
    // so that a job's messages are shown before the poll reports its end.
    QMetaObject::invokeMethod(
        this, [this, text] { status_var->set(text); }, Qt::BlockingQueuedConnection);
  }
  // The layout current at this moment decides which log file gets the entry.
  if (const auto paths = current().paths)
    kestrum::append_log_entry(paths->log, message);
}

}  // namespace kestrum::window
