// The commands of the control panel, the selection with its detail pane, and
// dropping a file onto the window.
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <exception>
#include <string>

#include "archive/errors.h"
#include "archive/split_size.h"
#include "engine/kestrum_archive.h"
#include "window/chooser_start.h"
#include "window/detail_pane.h"
#include "window/file_drop_router.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/item_view.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"
#include "window/sidebar.h"

namespace kestrum::window {

// Called inside the job operations, so a missing archive ends the job with an error instead of
// failing the command that started it. The reference is good only as long as the caller holds its
// shared pointer.
const kestrum::KestrumArchive& QuillfenApp::_require(
    const std::shared_ptr<const kestrum::KestrumArchive>& engine) {
  if (!engine)
    throw kestrum::KestrumError("No archive is open");
  return *engine;
}

void QuillfenApp::_choose_file() {
  if (auto file = _dialogs->choose_file(this, "Choose ISO file", "ISO files (*.iso)",
                                        remembered_or_home(_last_iso_folder))) {
    // A cancelled dialog changes neither the entry nor the remembered folder.
    _sidebar->file_text()->set(*file);
    _last_iso_folder = QFileInfo(*file).absolutePath();
  }
}

// The sidebar refuses a split size by throwing. The refusal is shown here, so a caller that gets
// nullopt just returns.
std::optional<std::int64_t> QuillfenApp::_read_split_mb() {
  try {
    return _sidebar->split_mb();
  } catch (const std::exception& error) {
    _dialogs->warning(this, app_name(), QString::fromUtf8(error.what()));
    return std::nullopt;
  }
}

void QuillfenApp::_ingest_local() {
  const QString path = _sidebar->file_text()->get().trimmed();
  if (path.isEmpty()) {
    _dialogs->warning(this, app_name(), "Pick a local ISO first");
    return;
  }
  const auto split_mb = _read_split_mb();
  if (!split_mb)
    return;
  // The operation runs on the worker thread, so it gets its own copies of what was read from the
  // entries, which may change meanwhile. Its shared pointer keeps this archive alive even when
  // another one becomes current during the job.
  _run_job("Ingesting local ISO...",
           [this, engine = current().archive, path = path.toStdString(), split_mb = *split_mb](
               const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
             // An image already stored is stored again only when the user says so.
             return _require(engine).ingest_file_asking(
                 path, split_mb, progress, {}, stop,
                 [this](const std::string& name, std::int64_t known_id) {
                   return _ask_store_copy(name, known_id);
                 });
           });
}

bool QuillfenApp::_ask_store_copy(const std::string& name, std::int64_t known_id) {
  const QString text = qstr(name) + " is already stored as item " + QString::number(known_id) +
                       ". Store another copy?";
  // Stays false when the question is not asked, so a closing window answers as "Cancel" does.
  bool store = false;
  const auto ask = [&] {
    // A window that is closing stores nothing more.
    if (!_closing)
      store = _dialogs->question(this, app_name(), text, "Store Copy", "Cancel");
  };
  // A blocking queued call to the thread that makes it would deadlock, so on the interface thread
  // the question is asked directly. From the worker the call returns only after the answer, which
  // is why the lambda may hold the locals by reference.
  if (QThread::currentThread() == thread()) {
    ask();
  } else {
    QMetaObject::invokeMethod(this, ask, Qt::BlockingQueuedConnection);
  }
  return store;
}

void QuillfenApp::_download_ingest() {
  const QString url = _sidebar->url_text()->get().trimmed();
  if (url.isEmpty()) {
    _dialogs->warning(this, app_name(), "Enter an ISO URL first");
    return;
  }
  const auto split_mb = _read_split_mb();
  if (!split_mb)
    return;
  // Nothing of the window is needed once the job runs, so only the archive and the values read
  // above are captured.
  _run_job("Downloading and ingesting...",
           [engine = current().archive, url = url.toStdString(), split_mb = *split_mb](
               const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
             return _require(engine).download_and_ingest(url, split_mb, progress, {}, stop);
           });
}

void QuillfenApp::_verify_selected() {
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  // The id is fixed when the job starts; selecting another row later does not change what is
  // verified.
  _run_job("Verifying checksum...",
           [engine = current().archive, item_id = *item_id](
               const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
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
  // Remembered as soon as it is chosen, even if the user then declines to replace a file.
  _last_output_folder = *folder;
  // A file of the item's name in the folder is replaced only when the user says so.
  const QString target = QDir(*folder).filePath(_item_view->selected_name());
  const QFileInfo existing(target);
  // exists() follows symbolic links and is false for a dangling one, so isSymLink() is asked too.
  // While a job runs the question is skipped, because _run_job will only warn that one is running
  // and nothing would be replaced.
  if (!_jobs.running() && (existing.exists() || existing.isSymLink()) &&
      !_dialogs->question(this, app_name(), target + " already exists. Replace it?", "Replace",
                          "Cancel"))
    return;
  _run_job("Rebuilding ISO...",
           [engine = current().archive, item_id = *item_id, folder = folder->toStdString()](
               const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
             return _require(engine).rebuild_checked(item_id, folder, progress, stop);
           });
}

void QuillfenApp::_open_kestrum() {
  // One snapshot serves both the test and the use, so an opening that replaces the current paths
  // cannot come in between.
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
    // Without xdg-open the path itself is shown, so that the user can go there by hand.
    _dialogs->information(this, app_name(), folder);
    return;
  }
  // The folder is one argument of its own; no shell sees it. The process
  // belongs to the application rather than the window, so that closing the
  // window does not end it; it is deleted once it has ended, or with the
  // application.
  auto* process = new QProcess(QCoreApplication::instance());
  process->setProgram(program);
  process->setArguments({folder});
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  process->setInputChannelMode(QProcess::ForwardedInputChannel);
  process->start();
  if (!process->waitForStarted()) {
    // The error text is read before the process that holds it is deleted. A process that did not
    // start never emits finished(), so it has to be deleted here.
    const std::string message = process->errorString().toStdString() + ": " + program.toStdString();
    delete process;
    throw kestrum::KestrumError(message);
  }
  // xdg-open ends with a failure when no program could show the folder.
  QObject::connect(process, &QProcess::finished, process,
                   [window = QPointer<QuillfenApp>(this), process, folder](
                       int exit_code, QProcess::ExitStatus exit_status) {
                     // Deleted later rather than at once, because the process is still emitting
                     // the signal that led here. This comes before the window test, so it also
                     // happens when the window has gone.
                     process->deleteLater();
                     // The QPointer turns null when the window is destroyed, and then there is
                     // nowhere to show the warning. A crash of xdg-open counts as a failure
                     // whatever its exit code.
                     if (window && (exit_status != QProcess::NormalExit || exit_code != 0))
                       window->_dialogs->warning(window, app_name(),
                                                 "No program could open the folder " + folder);
                   });
}

void QuillfenApp::_with_selected_item(const std::function<void(const kestrum::ItemRow&)>& use) {
  const auto item_id = _selected_item_id();
  const CurrentArchive archive = current();
  // A missing selection has already been warned about by _selected_item_id; a missing archive is
  // passed over silently.
  if (!item_id || !archive.archive)
    return;
  try {
    // The row is read from the index now, not taken from the table, which may be older. It lives
    // only until `use` returns, so `use` must copy what a job needs later. What `use` throws ends
    // in the same dialog as a failed read.
    if (const auto item = archive.archive->get_item(*item_id))
      use(*item);
  } catch (const std::exception& error) {
    _show_failure(error);
  }
}

// Shows the warning itself, so callers only need to return on nullopt. Code that must stay silent
// uses _selected_id_quietly instead.
std::optional<std::int64_t> QuillfenApp::_selected_item_id() {
  const auto item_id = _item_view->selected_id();
  if (!item_id)
    _dialogs->warning(this, app_name(), "Select an item first");
  return item_id;
}

void QuillfenApp::_on_select() {
  // Comes first, so that the commands match the selection even when showing the item fails below.
  _update_actions();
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
  return detail->show_item(current(), item_id);
}

void QuillfenApp::dragEnterEvent(QDragEnterEvent* event) {
  // Qt delivers a drop only after the drag has been accepted here, so a drag without a local file
  // never reaches dropEvent.
  if (!first_local_file(event->mimeData()).isEmpty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void QuillfenApp::dropEvent(QDropEvent* event) {
  const QStringList files = local_files(event->mimeData());
  // Several files go on to the import, while a single one only fills the entry and waits for the
  // ingest command. With exactly one file, control passes on to the code below.
  if (files.size() > 1) {
    event->acceptProposedAction();
    _import_files(files);
    return;
  }
  // The same test as in dragEnterEvent; an empty result means that the drop holds no local file,
  // and the entry keeps its text.
  const QString file = first_local_file(event->mimeData());
  if (file.isEmpty()) {
    event->ignore();
    return;
  }
  _sidebar->file_text()->set(file);
  event->acceptProposedAction();
}

}  // namespace kestrum::window
