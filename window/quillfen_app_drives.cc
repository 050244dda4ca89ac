// Writing the selected item onto a USB stick or SD card: choosing the drive,
// confirming, and the write with its read-back as one job.
#include <memory>
#include <string>

#include "engine/kestrum_engine.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"

namespace kestrum::window {

void QuillfenApp::_write_selected_to_drive() {
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  const CurrentArchive archive = current();
  if (!archive.db || !archive.paths || !archive.engine)
    return;
  try {
    // One drive system for the listing, the checks and the job, so that a
    // UDisks2 authorisation covers the write and the read-back.
    std::shared_ptr<kestrum::DriveSystem> drives =
        _drive_system ? _drive_system() : kestrum::KestrumEngine::system_drives();
    const std::string root = archive.paths->base;
    const auto list_drives = [&drives, &root] {
      QList<Dialogs::DriveEntry> entries;
      for (const kestrum::DriveChoice& choice :
           kestrum::KestrumEngine::list_drives(*drives, root)) {
        if (!choice.refusal)
          entries.append(
              {qstr(choice.drive.device),
               qstr(kestrum::KestrumEngine::drive_line(choice.drive)).replace('\t', "   ")});
      }
      return entries;
    };
    const auto device = _dialogs->choose_drive(this, "Write to Drive", list_drives);
    if (!device)
      return;
    const kestrum::WritePlan plan =
        archive.engine->plan_drive_write(*drives, *item_id, device->toStdString());
    const auto warning = archive.engine->write_warning(plan);
    const QString text = qstr(kestrum::KestrumEngine::drive_description(plan.drive)) +
                         (warning ? "\n\n" + qstr(*warning) : QString()) + "\n\nAll data on " +
                         qstr(plan.drive.device) + " will be lost. Write " + qstr(plan.item.name) +
                         "?";
    if (!_dialogs->confirm(this, "Write to Drive", text, "Write"))
      return;
    _run_job(
        WRITE_LABEL,
        [engine = archive.engine, drives, plan](const kestrum::ProgressFn& progress,
                                                const kestrum::CancelToken& stop) -> JobPayload {
          return engine->write_to_drive(*drives, plan, progress, stop).line;
        });
  } catch (const std::exception& error) {
    _show_failure(error);
  }
}

void QuillfenApp::_show_write_result(const std::string& line) {
  const bool passed = line.ends_with(": PASS");
  status_var->set(passed ? "Drive written and read back" : "Read-back mismatch");
  _dialogs->information(this, app_name(), qstr(line));
  // The detail pane's "Last Written:" line changed.
  if (_selected_item_id())
    _on_select();
}

}  // namespace kestrum::window
