// Opening an archive root, the item table and the activity log.
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QStringList>
#include <QThread>
#include <QTreeWidget>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "archive/root_text.h"
#include "engine/activity_log.h"
#include "engine/item_details.h"
#include "engine/open_archive.h"
#include "window/item_table.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"

namespace kestrum::window {

CurrentArchive QuillfenApp::current() const {
  std::lock_guard lock(_current_mutex);
  return _current;
}

void QuillfenApp::_put_in_place(const CurrentArchive& built) {
  std::lock_guard lock(_current_mutex);
  if (built.paths)
    _current.paths = built.paths;
  if (built.db)
    _current.db = built.db;
  if (built.engine)
    _current.engine = built.engine;
}

void QuillfenApp::_show_failure(const std::exception& error) {
  _dialogs->error(this, app_name(), QString::fromUtf8(error.what()));
}

void QuillfenApp::_choose_kestrum() {
  if (auto folder = _dialogs->choose_directory(this, "Choose kestrum root")) {
    kestrum_var->set(*folder);
  }
}

void QuillfenApp::_initialize_kestrum() {
  // The text as typed: blanks stay, only a leading "~" or "~user" is
  // expanded, and a relative root is taken from the working folder as
  // kestrum takes it.
  std::string root;
  try {
    root = kestrum::absolute_root_text(kestrum_var->get().toStdString());
  } catch (const std::exception& error) {
    // An unknown "~user" or an unreadable working folder: nothing has been
    // replaced.
    _show_failure(error);
    return;
  }

  try {
    // Each piece becomes current as soon as it exists, so a failure part-way
    // leaves the pieces built so far in place.
    const CurrentArchive opened = kestrum::open_archive(
        root, kestrum::ArchiveUse::create,
        [this](const kestrum::KestrumPaths&) -> kestrum::Logger {
          return [this](const std::string& message) { _log(message); };
        },
        [this](const CurrentArchive& built) { _put_in_place(built); });
    _log("Kestrum initialized at " + opened.paths->base);
    _refill_table();
  } catch (const std::exception& error) {
    _show_failure(error);
  }
}

void QuillfenApp::refresh_table() {
  // "Refresh Index" and the job poll end here: a failure is shown, not passed on.
  try {
    _refill_table();
  } catch (const std::exception& error) {
    _show_failure(error);
  }
}

void QuillfenApp::_refill_table() {
  const CurrentArchive archive = current();
  if (!archive.db)
    return;
  // The selected item stays selected when it is still listed. Refilling is
  // not the user's change of selection: the table's reports of it are held
  // back, so no "Select an item first" comes up for a selection nobody asked for.
  std::optional<QString> selected_id;
  if (const QList<QTreeWidgetItem*> selected = tree->selectedItems(); !selected.isEmpty())
    selected_id = selected.first()->text(0);
  QTreeWidgetItem* reselect = nullptr;
  {
    const QSignalBlocker quiet(tree);
    // Painting waits for the whole list, and the rows go in with one
    // insertion, so that the view lays out and repaints once, not per row.
    tree->setUpdatesEnabled(false);
    const struct Repaint {
      QTreeWidget* tree;
      ~Repaint() { tree->setUpdatesEnabled(true); }
    } repaint{tree};
    tree->clear();
    const std::vector<kestrum::ListRow> listed = archive.list_items();
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(listed.size()));
    for (const kestrum::ListRow& row : listed) {
      QStringList cells;
      for (const std::string& cell : kestrum::list_row_cells(row))
        cells << qstr(cell);
      auto* item = new ItemTableRow(cells);
      items.append(item);
      if (selected_id && cells.value(0) == *selected_id)
        reselect = item;
    }
    tree->addTopLevelItems(items);
    if (reselect)
      tree->setCurrentItem(reselect);
  }
  status_var->set("Index refreshed");
  // The detail area shows the selected item as it is now, or nothing.
  if (!reselect || !_show_detail(selected_id->toLongLong()))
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
