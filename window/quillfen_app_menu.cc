// The item table's context menu (right click, Menu key, Shift+F10) and Delete key:
// verifying, rebuilding, copying the digest, showing the stored file's folder,
// writing to a drive (quillfen_app_drives.cc), removing an item and verifying
// every item; and importing several dropped files as one job.
#include <QAction>
#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "archive/path_text.h"
#include "engine/kestrum_archive.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"
#include "window/verify_all_report.h"

namespace kestrum::window {

namespace {

// The item table's own keys: Delete asks for "Remove Item…", Shift+F10 for
// the context menu (as the Menu key does).
class ItemKeyFilter : public QObject {
 public:
  ItemKeyFilter(std::function<void()> remove, std::function<void()> menu, QObject* parent)
      : QObject(parent), _remove(std::move(remove)), _menu(std::move(menu)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Delete) {
        _remove();
        return true;
      }
      if (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier) {
        _menu();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> _remove;
  std::function<void()> _menu;
};

}  // namespace

void QuillfenApp::_build_item_menu() {
  item_menu = new QMenu(this);
  const int item_job = ActionGate::selection | ActionGate::idle;
  _gate.add(item_menu->addAction("Verify Checksum", this, &QuillfenApp::_verify_selected),
            item_job);
  _gate.add(item_menu->addAction(QString::fromUtf8("Rebuild To Folder\u2026"), this,
                                 &QuillfenApp::_rebuild_selected),
            item_job);
  _gate.add(item_menu->addAction("Copy SHA-256", this, &QuillfenApp::_copy_selected_sha256),
            ActionGate::selection);
  _gate.add(item_menu->addAction("Show in Folder", this, &QuillfenApp::_show_selected_in_folder),
            ActionGate::selection);
  _gate.add(item_menu->addAction("Write to Drive...", this, &QuillfenApp::_write_selected_to_drive),
            item_job);
  _gate.add(item_menu->addAction("Start in Virtual Machine", this,
                                 &QuillfenApp::_start_selected_in_machine),
            item_job);
  _gate.add(item_menu->addAction(QString::fromUtf8("Remove Item\u2026"), this,
                                 &QuillfenApp::_remove_selected),
            item_job);
  item_menu->addSeparator();
  _gate.add(item_menu->addAction("Verify All Items", this, &QuillfenApp::_verify_all),
            ActionGate::idle);
  // The sidebar has no room left; Ctrl+U reaches the check from anywhere in
  // the window, rows or none.
  QAction* updates =
      item_menu->addAction("Check for Updates", this, &QuillfenApp::_check_for_updates);
  updates->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
  _gate.add(updates, ActionGate::idle);
  addAction(updates);
  _gate.add(item_menu->addAction("Check a Drive...", this, &QuillfenApp::_check_drive),
            ActionGate::idle);

  // Right click and the menu key both ask for the menu at a point of the rows.
  tree->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tree, &QWidget::customContextMenuRequested, this, &QuillfenApp::_show_item_menu);
  tree->installEventFilter(new ItemKeyFilter([this] { _remove_selected(); },
                                             [this] {
                                               // At the selected row, where a keyboard user's
                                               // attention is.
                                               if (const auto row = tree->selected_row()) {
                                                 tree->scroll_to_row(*row);
                                                 _show_item_menu(tree->row_rect(*row).center());
                                               }
                                             },
                                             tree));
}

void QuillfenApp::_show_item_menu(const QPoint& position) {
  // Only on a row: a right click selects the row under the pointer first.
  if (!tree->indexAt(position).isValid() && !tree->selected_row())
    return;
  item_menu->popup(tree->viewport()->mapToGlobal(position));
}

void QuillfenApp::_remove_selected() {
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  const QString name = tree->rows()->item_name(*tree->selected_row());
  if (!_dialogs->question(this, app_name(),
                          "Remove " + name + " from the archive? Its stored files will be deleted.",
                          "Remove", "Cancel"))
    return;
  _run_job("Removing " + name + "...",
           [engine = current().archive, item_id = *item_id](
               const kestrum::ProgressFn&, const kestrum::CancelToken& stop) -> JobPayload {
             return _require(engine).remove_item(item_id, stop);
           });
}

void QuillfenApp::_verify_all() {
  _run_job(VERIFY_ALL_LABEL,
           [engine = current().archive](const kestrum::ProgressFn& progress,
                                        const kestrum::CancelToken& stop) -> JobPayload {
             std::vector<kestrum::ItemVerification> not_passed;
             const kestrum::VerifyAllSummary summary = _require(engine).verify_all(
                 [&not_passed](const kestrum::ItemVerification& verification) {
                   if (verification.result != kestrum::ItemVerification::Result::pass)
                     not_passed.push_back(verification);
                 },
                 progress, stop);
             return verify_all_report(summary, not_passed);
           });
}

void QuillfenApp::_copy_selected_sha256() {
  _with_selected_item([this](const kestrum::ItemRow& item) {
    if (!item.sha256)
      return;
    QGuiApplication::clipboard()->setText(qstr(*item.sha256));
    status_var->set("Copied SHA-256 of " + qstr(item.name));
  });
}

void QuillfenApp::_show_selected_in_folder() {
  // The folder that holds the stored image, or a split item's manifest and parts.
  _with_selected_item([this](const kestrum::ItemRow& item) {
    _open_folder(qstr(kestrum::parent_path(item.stored_path)));
  });
}

void QuillfenApp::_import_files(const QStringList& files) {
  const auto split_mb = _read_split_mb();
  if (!split_mb)
    return;
  std::vector<std::string> paths;
  for (const QString& file : files)
    paths.push_back(file.toStdString());
  _run_job(
      "Importing files...",
      [engine = current().archive, paths = std::move(paths), split_mb = *split_mb](
          const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobPayload {
        const kestrum::KestrumArchive& archive = _require(engine);
        const auto log = [&archive](const std::string& line) { archive.log(line); };
        const kestrum::ImportSummary summary = archive.import_files(
            paths, split_mb,
            [&log](const kestrum::ImportedFile& file) { log(kestrum::imported_file_line(file)); },
            progress, stop);
        const std::string line = kestrum::import_summary_line(summary);
        log(line);
        return line;
      });
}

}  // namespace kestrum::window
