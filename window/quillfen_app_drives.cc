// Writing the selected item onto USB sticks or SD cards (choosing the drives,
// confirming, and the write with its read-backs as one job), and checking
// which archived image a drive holds.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/kestrum_archive.h"
#include "window/item_table.h"
#include "window/item_table_model.h"
#include "window/item_view.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"

namespace kestrum::window {

namespace {

// The progress of several drives as the slowest one's: the one still going
// that is least far, a drive writing counting as behind one reading back.
// Called one report at a time.
class SlowestDrive {
 public:
  // Each drive's slot is found by its number, so `drives` must be the count of plans given to the
  // write. The slots start empty and take no part until a first report arrives.
  SlowestDrive(std::size_t drives, kestrum::ProgressFn show)
      : _last(drives), _show(std::move(show)) {}

  // Stores one drive's report, then looks through the slots again for the one furthest behind. A
  // nullopt empties the slot, so a drive that has ended no longer holds the shown progress back.
  // Once no slot is filled nothing is shown, and the last progress stays.
  void take(std::size_t drive, const std::optional<kestrum::Progress>& progress) {
    if (drive >= _last.size())
      return;
    _last[drive] = progress;
    const kestrum::Progress* slowest = nullptr;
    // On a tie the lower-numbered drive stays the slowest, as only a strictly smaller share
    // replaces it. The pointer stays good because the vector is never resized.
    for (const auto& last : _last) {
      if (last && (!slowest || behind(*last, *slowest)))
        slowest = &*last;
    }
    if (slowest && _show)
      _show(*slowest);
  }

 private:
  // Any phase but verifying counts as writing, so a drive at 90 of 100 written is behind one at 10
  // of 100 read back. Within a phase the shares are cross-multiplied: 50 of 200 is behind 30 of
  // 100, as 50 * 100 = 5000 is less than 30 * 200 = 6000. A total of 0 is taken as 1, so it cannot
  // zero the other side.
  static bool behind(const kestrum::Progress& a, const kestrum::Progress& b) {
    const bool a_writing = a.phase != kestrum::Phase::verifying;
    const bool b_writing = b.phase != kestrum::Phase::verifying;
    if (a_writing != b_writing)
      return a_writing;
    // Compared as fractions of their totals, without overflow.
    return static_cast<double>(a.done) * static_cast<double>(std::max<std::int64_t>(b.total, 1)) <
           static_cast<double>(b.done) * static_cast<double>(std::max<std::int64_t>(a.total, 1));
  }

  std::vector<std::optional<kestrum::Progress>> _last;  // nullopt: not begun, or ended
  kestrum::ProgressFn _show;
};

// One drive of a write to several: its result's line and verdict, or its
// failure's message, not passed. Rethrows a stop.
DriveLine outcome_line(const kestrum::DriveWriteOutcome& outcome) {
  // Without a result the failure must hold an exception, since rethrowing an empty exception_ptr
  // is undefined.
  if (outcome.result)
    return {outcome.result->line, outcome.result->passed};
  try {
    std::rethrow_exception(outcome.failure);
  } catch (const kestrum::KestrumCancelled&) {
    // Kept apart from a drive's own failure, so that the caller can end the whole job as cancelled
    // instead of listing the stop as an error line.
    throw;
  } catch (const std::exception& error) {
    return {error.what(), false};
  }
}

}  // namespace

void QuillfenApp::_write_selected_to_drive() {
  const auto item_id = _selected_item_id();
  if (!item_id)
    return;
  const CurrentArchive archive = current();
  if (!archive.paths || !archive.archive)
    return;
  try {
    // Refers to the local archive, so it must not be called once this method has returned.
    const auto list_drives = [&archive] {
      QList<Dialogs::DriveEntry> entries;
      for (const kestrum::DriveChoice& choice : archive.archive->drives()) {
        // Drives with a refusal are left out of the list, and the reason is not shown.
        if (!choice.refusal)
          entries.append({qstr(choice.drive.device),
                          qstr(kestrum::drive_line(choice.drive)).replace('\t', "   ")});
      }
      return entries;
    };
    // The dialog names what is to be written, as the table shows it.
    const QString prompt =
        "Write " + _item_view->selected_name() + " (" + _item_view->selected_size() + ") to:";
    const auto devices = _dialogs->choose_drive(this, "Write to Drive", prompt, true, list_drives);
    if (!devices || devices->isEmpty())
      return;
    std::vector<kestrum::WritePlan> plans;
    std::vector<kestrum::Drive> chosen;
    QString described;
    // Every drive is planned before the question is asked. If planning one of them throws, the
    // handler below shows the error and no job is started, not even for the drives already
    // planned.
    for (const QString& device : *devices) {
      plans.push_back(archive.archive->plan_drive_write(*item_id, device.toStdString()));
      chosen.push_back(plans.back().drive);
      described +=
          (described.isEmpty() ? "" : "\n") + qstr(kestrum::drive_description(plans.back().drive));
    }
    // All plans are for the same item, so the first one supplies the warning and the item's name.
    // It exists because an empty choice has already returned.
    const auto warning = archive.archive->write_warning(plans.front());
    QString question = qstr(kestrum::write_question(chosen, plans.front().item.name));
    // The question ends with a terminal's answer hint, which the dialog's buttons replace. Six
    // characters are cut by count, without looking at them, so the length must match the ending
    // write_question gives.
    question.chop(QString(" [y/N]").size());
    const QString text =
        described + (warning ? "\n\n" + qstr(*warning) : QString()) + "\n\n" + question;
    if (!_dialogs->confirm(this, "Write to Drive", text, "Write"))
      return;
    // The job runs on after this method returns, so it holds its own copies of the plans and the
    // archive pointer.
    _run_job(WRITE_LABEL,
             [engine = archive.archive, plans](const kestrum::ProgressFn& progress,
                                               const kestrum::CancelToken& stop) -> JobResult {
               // A single drive's failure leaves the job as an exception. With several drives it
               // becomes that drive's line, so the results of the others are still shown.
               if (plans.size() == 1) {
                 const kestrum::DriveWriteResult written =
                     engine->write_to_drive(plans.front(), progress, stop);
                 return DrivesWritten{{{written.line, written.passed}}};
               }
               SlowestDrive slowest(plans.size(), progress);
               const std::vector<kestrum::DriveWriteOutcome> outcomes = engine->write_to_drives(
                   plans,
                   [&slowest](std::size_t drive, const std::optional<kestrum::Progress>& report) {
                     slowest.take(drive, report);
                   },
                   stop);
               DrivesWritten written;
               bool cancelled = false;
               for (const kestrum::DriveWriteOutcome& outcome : outcomes) {
                 try {
                   written.drives.push_back(outcome_line(outcome));
                 } catch (const kestrum::KestrumCancelled&) {
                   cancelled = true;
                 }
               }
               // One stopped drive makes the whole job cancelled, after all outcomes have been
               // looked at. If two of three drives finished and the third was stopped, the two
               // finished lines are dropped.
               if (cancelled)
                 throw kestrum::PartialImageCancelled();
               return written;
             });
    // Set after _run_job, which first puts its own label on the status line.
    if (plans.size() > 1)
      status_var->set(QString("Writing to %1 drives...").arg(plans.size()));
  } catch (const std::exception& error) {
    // Reached by errors in listing, planning or asking; those of the write itself come back later
    // as the job's end.
    _show_failure(error);
  }
}

void QuillfenApp::_show_write_result(const DrivesWritten& written) {
  // One drive that did not pass decides the status line, while the dialog still lists every
  // drive's own line.
  const bool passed = std::all_of(written.drives.begin(), written.drives.end(),
                                  [](const DriveLine& drive) { return drive.passed; });
  QStringList lines;
  for (const DriveLine& drive : written.drives)
    lines << qstr(drive.line);
  if (lines.size() == 1)
    status_var->set(passed ? "Drive written and read back" : "Read-back mismatch");
  else
    status_var->set(passed ? "Drives written and read back" : "Not every drive passed");
  _dialogs->information(this, app_name(), lines.join('\n'));
  // The detail pane's "Last Written:" line changed.
  if (_selected_item_id())
    _on_select();
}

void QuillfenApp::_check_drive() {
  const CurrentArchive archive = current();
  if (!archive.paths || !archive.archive)
    return;
  try {
    const auto list_drives = [&archive] {
      QList<Dialogs::DriveEntry> entries;
      for (const kestrum::Drive& drive : archive.archive->checkable_drives())
        entries.append({qstr(drive.device), qstr(kestrum::drive_line(drive)).replace('\t', "   ")});
      return entries;
    };
    const auto devices = _dialogs->choose_drive(
        this, "Check a Drive", "Choose the drive to check. It is only read, mounted or not.", false,
        list_drives);
    if (!devices || devices->isEmpty())
      return;
    // Only the first chosen device is checked. Its name is copied into the job, as the list of
    // choices is gone by the time the job uses it.
    _run_job(
        CHECK_LABEL,
        [engine = archive.archive, device = devices->front().toStdString()](
            const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
          return engine->check_drive(device, progress, stop);
        });
  } catch (const std::exception& error) {
    _show_failure(error);
  }
}

void QuillfenApp::_show_check_result(const std::string& line) {
  status_var->set(qstr(line));
  _dialogs->information(this, app_name(), qstr(line));
  // The detail pane's "Last Checked:" line may have changed.
  if (_selected_item_id())
    _on_select();
}

}  // namespace kestrum::window
