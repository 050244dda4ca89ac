// Starting the selected item in a throw-away virtual machine: a job that
// lasts as long as the machine, which Cancel stops.
#include <QMetaObject>
#include <string>

#include "engine/kestrum_archive.h"
#include "window/machine_notice.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"

namespace kestrum::window {

void QuillfenApp::_start_selected_in_machine() {
  _with_selected_item([this](const kestrum::ItemRow& item) {
    const QString label = "Running " + qstr(item.name) + " in a virtual machine";
    kestrum::BootOptions options;
    if (_boot_setup)
      _boot_setup(options);
    // What the user should know (no KVM) joins the job line; the line
    // already says what starts. Not logged: the log file is in the archive.
    options.notice = [this, label](const kestrum::BootNotice& notice) {
      const std::optional<QString> shown = machine_notice_line(label, notice);
      if (!shown)
        return;
      QMetaObject::invokeMethod(this, [this, line = *shown] {
        if (_jobs.running())
          status_var->set(line);
      });
    };
    _run_job(label,
             [engine = current().archive, item_id = item.id, options](
                 const kestrum::ProgressFn&, const kestrum::CancelToken& stop) -> JobResult {
               _require(engine).boot_item(item_id, options, stop);
               return MachineStopped{"Virtual machine powered off"};
             });
  });
}

}  // namespace kestrum::window
