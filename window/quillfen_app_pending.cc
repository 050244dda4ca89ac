// Temporary do-nothing definitions of the window's behaviour, so that the
// layout can be built and looked at before the behaviour lands. Each definition
// moves to its real file as it is written; this file then goes away.
#include "window/quillfen_app.h"

QuillfenApp::~QuillfenApp() = default;
void QuillfenApp::_choose_kestrum() {}
void QuillfenApp::_choose_file() {}
void QuillfenApp::_initialize_kestrum() {}
void QuillfenApp::_run_job(const QString&, JobOperation) {}
void QuillfenApp::_ingest_local() {}
void QuillfenApp::_download_ingest() {}
void QuillfenApp::_verify_selected() {}
void QuillfenApp::_rebuild_selected() {}
void QuillfenApp::_open_kestrum() {}
std::optional<std::int64_t> QuillfenApp::_selected_item_id() { return std::nullopt; }
std::int64_t QuillfenApp::_get_split_mb() { return 0; }
void QuillfenApp::refresh_table() {}
void QuillfenApp::_on_select() {}
void QuillfenApp::_poll_queue() {}
void QuillfenApp::_log(const std::string&) {}
CurrentArchive QuillfenApp::current() const { return {}; }
void QuillfenApp::dragEnterEvent(QDragEnterEvent*) {}
void QuillfenApp::dropEvent(QDropEvent*) {}
void QuillfenApp::_replace_current(const CurrentArchive&) {}
void QuillfenApp::_show_progress(const kestrum::Progress&) {}
