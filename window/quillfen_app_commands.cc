// The commands of the control panel, the selection with its detail pane, and
// dropping a file onto the window.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <exception>
#include <string>

#include "archive/errors.h"
#include "archive/split_size.h"
#include "engine/kestrum_engine.h"
#include "window/chooser_start.h"
#include "window/file_drop_router.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"

namespace kestrum::window {

const kestrum::KestrumEngine& QuillfenApp::_require(
    const std::shared_ptr<const kestrum::KestrumEngine>& engine) {
  if (!engine)
    throw kestrum::KestrumError("No archive is open");
  return *engine;
}

void QuillfenApp::_choose_file() {
  if (auto file = _dialogs->choose_file(this, "Choose ISO file", "ISO files (*.iso)",
                                        remembered_or_home(_last_iso_folder))) {
    file_var->set(*file);
    _last_iso_folder = QFileInfo(*file).absolutePath();
  }
}

std::int64_t QuillfenApp::_get_split_mb() {
  return kestrum::parse_split_mb(split_var->get().toStdString());
}

std::optional<std::int64_t> QuillfenApp::_read_split_mb() {
  try {
    return _get_split_mb();
  } catch (const std::exception& error) {
    _dialogs->warning(this, app_name(), QString::fromUtf8(error.what()));
    return std::nullopt;
  }
}

void QuillfenApp::_ingest_local() {
  const QString path = file_var->get().trimmed();
  if (path.isEmpty()) {
    _dialogs->warning(this, app_name(), "Pick a local ISO first");
    return;
  }
  const auto split_mb = _read_split_mb();
  if (!split_mb)
    return;
  _run_job(
      "Ingesting local ISO...",
      [engine = current().engine, path = path.toStdString(), split_mb = *split_mb](
          const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobPayload {
        return _require(engine).ingest_file(path, std::nullopt, split_mb, progress, {}, stop);
      });
}

void QuillfenApp::_download_ingest() {
  const QString url = url_var->get().trimmed();
  if (url.isEmpty()) {
    _dialogs->warning(this, app_name(), "Enter an ISO URL first");
    return;
  }
  const auto split_mb = _read_split_mb();
  if (!split_mb)
    return;
  _run_job(
      "Downloading and ingesting...",
      [engine = current().engine, url = url.toStdString(), split_mb = *split_mb](
          const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobPayload {
        return _require(engine).download_and_ingest(url, split_mb, progress, {}, stop);
      });
}

void QuillfenApp::_verify_selected() {
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  _run_job(
      "Verifying checksum...",
      [engine = current().engine, item_id = *item_id](
          const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobPayload {
        return _require(engine).verify_item(item_id, progress, stop);
      });
}

void QuillfenApp::_rebuild_selected() {
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  const auto folder = _dialogs->choose_directory(this, "Choose output folder",
                                                 remembered_or_home(_last_output_folder));
  if (!folder)
    return;
  _last_output_folder = *folder;
  _run_job(
      "Rebuilding ISO...",
      [engine = current().engine, item_id = *item_id, folder = folder->toStdString()](
          const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobPayload {
        return _require(engine).rebuild_item(item_id, folder, progress, stop);
      });
}

void QuillfenApp::_open_kestrum() {
  const auto paths = current().paths;
  if (!paths)
    return;
  try {
    _open_folder(QString::fromStdString(paths->base));
  } catch (const std::exception& error) {
    _show_failure(error);
  }
}

void QuillfenApp::_open_folder(const QString& folder) {
  const QString program = QStandardPaths::findExecutable("xdg-open");
  if (program.isEmpty()) {
    _dialogs->information(this, app_name(), folder);
    return;
  }
  // The folder is one argument of its own; no shell sees it.
  QProcess process;
  process.setProgram(program);
  process.setArguments({folder});
  if (!process.startDetached()) {
    throw kestrum::KestrumError(process.errorString().toStdString() + ": " + program.toStdString());
  }
}

void QuillfenApp::_with_selected_item(const std::function<void(const kestrum::ItemRow&)>& use) {
  const auto item_id = _selected_item_id();
  const CurrentArchive archive = current();
  if (!item_id || !archive.db)
    return;
  try {
    if (const auto item = archive.get_item(*item_id))
      use(*item);
  } catch (const std::exception& error) {
    _show_failure(error);
  }
}

std::optional<std::int64_t> QuillfenApp::_selected_item_id() {
  const auto row = tree->selected_row();
  if (!row) {
    _dialogs->warning(this, app_name(), "Select an item first");
    return std::nullopt;
  }
  return tree->rows()->item_id(*row);
}

void QuillfenApp::_on_select() {
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  try {
    // An item that has gone from the index leaves the pane as it was.
    _show_detail(*item_id);
  } catch (const std::exception& error) {
    _show_failure(error);
  }
}

bool QuillfenApp::_show_detail(std::int64_t item_id) {
  const CurrentArchive archive = current();
  if (!archive.db)
    return false;
  const auto item = archive.get_item(item_id);
  if (!item)
    return false;
  const std::string text =
      kestrum::KestrumEngine::detail_text(*archive.db, *item, archive.get_parts(item_id));
  detail->setPlainText(QString::fromStdString(text));
  return true;
}

void QuillfenApp::dragEnterEvent(QDragEnterEvent* event) {
  if (!first_local_file(event->mimeData()).isEmpty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void QuillfenApp::dropEvent(QDropEvent* event) {
  const QStringList files = local_files(event->mimeData());
  if (files.size() > 1) {
    event->acceptProposedAction();
    _import_files(files);
    return;
  }
  const QString file = first_local_file(event->mimeData());
  if (file.isEmpty()) {
    event->ignore();
    return;
  }
  file_var->set(file);
  event->acceptProposedAction();
}

}  // namespace kestrum::window
