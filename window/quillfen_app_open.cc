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

#include "archive/root_text.h"
#include "engine/activity_log.h"
#include "engine/item_details.h"
#include "engine/leftovers.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"

CurrentArchive QuillfenApp::current() const {
  std::lock_guard lock(_current_mutex);
  return _current;
}

void QuillfenApp::_replace_current(const CurrentArchive& next) {
  std::lock_guard lock(_current_mutex);
  _current = next;
}

void QuillfenApp::_choose_kestrum() {
  if (auto folder = _dialogs->choose_directory(this, "Choose kestrum root")) {
    kestrum_var->set(*folder);
  }
}

void QuillfenApp::_initialize_kestrum() {
  // The text as typed: blanks stay, only a leading "~" or "~user" is expanded.
  std::string root;
  try {
    root = kestrum::expand_root_text(kestrum_var->get().toStdString());
  } catch (const std::exception& error) {
    // An unknown "~user": nothing has been replaced.
    _dialogs->error(this, app_name(), QString::fromUtf8(error.what()));
    return;
  }

  try {
    // Each piece becomes current as soon as it exists, so a failure part-way
    // leaves the pieces built so far in place.
    auto paths = std::make_shared<const kestrum::KestrumPaths>(root);
    CurrentArchive next = current();
    next.paths = paths;
    _replace_current(next);

    paths->ensure();
    kestrum::remove_leftovers(*paths);

    auto db = std::make_shared<const kestrum::KestrumDB>(paths->db);
    next.db = db;
    _replace_current(next);

    auto engine = std::make_shared<const kestrum::KestrumEngine>(
        paths, db, [this](const std::string& message) { _log(message); });
    next.engine = engine;
    _replace_current(next);

    _log("Kestrum initialized at " + paths->base);
    _refill_table();
  } catch (const std::exception& error) {
    _dialogs->error(this, app_name(), QString::fromUtf8(error.what()));
  }
}

void QuillfenApp::refresh_table() {
  // "Refresh Index" and the job poll end here: a failure is shown, not passed on.
  try {
    _refill_table();
  } catch (const std::exception& error) {
    _dialogs->error(this, app_name(), QString::fromUtf8(error.what()));
  }
}

void QuillfenApp::_refill_table() {
  const auto db = current().db;
  if (!db)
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
    tree->clear();
    for (const kestrum::ListRow& row : db->list_items()) {
      QStringList cells;
      for (const std::string& cell : kestrum::list_row_cells(row))
        cells << qstr(cell);
      auto* item = new QTreeWidgetItem(cells);
      // A cell narrower than its text shows the whole text when pointed at.
      for (int column = 0; column < cells.size(); ++column)
        item->setToolTip(column, cells[column]);
      tree->addTopLevelItem(item);
      if (selected_id && cells.value(0) == *selected_id)
        reselect = item;
    }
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
