// What the item table's context menu and Delete key start (the menu and keys
// themselves are in item_view.cc): verifying, rebuilding, copying the digest,
// showing the stored file's folder, writing to a drive
// (quillfen_app_drives.cc), removing an item and verifying every item; and
// importing several dropped files as one job.
#include <QClipboard>
#include <QGuiApplication>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "archive/path_text.h"
#include "engine/kestrum_archive.h"
#include "window/item_view.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"
#include "window/verify_all_report.h"

namespace kestrum::window {

void QuillfenApp::_remove_selected() {
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  const QString name = _item_view->selected_name();
  if (!_dialogs->question(this, app_name(),
                          "Remove " + name + " from the archive? Its stored files will be deleted.",
                          "Remove", "Cancel"))
    return;
  _run_job("Removing " + name + "...",
           [engine = current().archive, item_id = *item_id](
               const kestrum::ProgressFn&, const kestrum::CancelToken& stop) -> JobResult {
             return JobLine{_require(engine).remove_item(item_id, stop)};
           });
}

void QuillfenApp::_verify_all() {
  _run_job(VERIFY_ALL_LABEL,
           [engine = current().archive](const kestrum::ProgressFn& progress,
                                        const kestrum::CancelToken& stop) -> JobResult {
             std::vector<kestrum::ItemVerification> not_passed;
             const kestrum::VerifyAllSummary summary = _require(engine).verify_all(
                 [&not_passed](const kestrum::ItemVerification& verification) {
                   if (verification.result != kestrum::ItemVerification::Result::pass)
                     not_passed.push_back(verification);
                 },
                 progress, stop);
             return VerifyAllReport{verify_all_report(summary, not_passed)};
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
          const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
        const kestrum::KestrumArchive& archive = _require(engine);
        const auto log = [&archive](const std::string& line) { archive.log(line); };
        const kestrum::ImportSummary summary = archive.import_files(
            paths, split_mb,
            [&log](const kestrum::ImportedFile& file) { log(kestrum::imported_file_line(file)); },
            progress, stop);
        const std::string line = kestrum::import_summary_line(summary);
        log(line);
        return JobLine{line};
      });
}

}  // namespace kestrum::window
