// "Check for Updates": the watched release folders are checked as a job, and
// each new image the check lists can be downloaded from there.
#include <QList>
#include <memory>
#include <string>
#include <vector>

#include "engine/kestrum_archive.h"
#include "window/qt_text.h"
#include "window/quillfen_app.h"

namespace kestrum::window {

namespace {

// The lines worth a user's attention: what is new or changed, and why a
// watch could not be read.
bool is_shown(const kestrum::WatchLine& line) {
  using Kind = kestrum::WatchLine::Kind;
  return line.kind == Kind::new_image || line.kind == Kind::changed || line.kind == Kind::refused ||
         line.kind == Kind::failed;
}

}  // namespace

void QuillfenApp::_check_for_updates() {
  _run_job(CHECK_UPDATES_LABEL,
           [engine = current().archive](const kestrum::ProgressFn& progress,
                                        const kestrum::CancelToken& stop) -> JobResult {
             UpdatesFound found;
             _require(engine).check_watches(
                 kestrum::WatchChoice{},
                 [&found](const kestrum::WatchLine& line) {
                   if (is_shown(line))
                     found.lines.push_back(line);
                 },
                 progress, stop);
             return found;
           });
}

void QuillfenApp::_show_updates(const std::vector<kestrum::WatchLine>& lines) {
  int fresh = 0;
  QList<Dialogs::UpdateEntry> entries;
  for (const kestrum::WatchLine& line : lines) {
    const bool downloadable = line.kind == kestrum::WatchLine::Kind::new_image;
    fresh += downloadable ? 1 : 0;
    entries.push_back(Dialogs::UpdateEntry{qstr(line.text), downloadable});
  }
  if (entries.isEmpty()) {
    status_var->set("No updates");
    _dialogs->information(this, app_name(), "Every watched folder is as the archive holds it.");
    return;
  }
  status_var->set(QString("Updates: %1 new").arg(fresh));
  const std::optional<int> chosen = _dialogs->choose_update(this, "Check for Updates", entries);
  if (!chosen || *chosen < 0 || *chosen >= static_cast<int>(lines.size()))
    return;
  const kestrum::WatchLine& line = lines[static_cast<std::size_t>(*chosen)];
  _download_update(line.watch_id, line.name);
}

void QuillfenApp::_download_update(std::int64_t watch_id, const std::string& name) {
  // The watch is read again, so that the image is proven against the
  // checksum file as it is now, and its keep count is applied.
  _run_job(FETCH_UPDATE_LABEL,
           [engine = current().archive, watch_id, name](
               const kestrum::ProgressFn& progress, const kestrum::CancelToken& stop) -> JobResult {
             UpdateFetched fetched;
             _require(engine).check_watches(
                 kestrum::WatchChoice{{watch_id}, true, name},
                 [&fetched](const kestrum::WatchLine& line) {
                   using Kind = kestrum::WatchLine::Kind;
                   // What the download did; the check's own lines were shown before.
                   if (line.kind == Kind::fetched || line.kind == Kind::removed ||
                       line.kind == Kind::kept || line.kind == Kind::failed ||
                       line.kind == Kind::refused)
                     fetched.report += (fetched.report.empty() ? "" : "\n") + line.text;
                   fetched.fetched = fetched.fetched || line.kind == Kind::fetched;
                 },
                 progress, stop);
             return fetched;
           });
}

void QuillfenApp::_show_update_result(const UpdateFetched& fetched) {
  refresh_table();
  const QString text = qstr(fetched.report);
  status_var->set(fetched.fetched ? "Update downloaded" : "Update not downloaded");
  _dialogs->information(this, app_name(), text.isEmpty() ? "Nothing new to download." : text);
}

}  // namespace kestrum::window
