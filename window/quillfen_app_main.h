#pragma once

#include <functional>

namespace kestrum::window {

class QuillfenApp;

// The program: without a display, one line on standard error and status 1.
// Otherwise the application with its main window shown, and the event loop
// until the window is closed; returns the loop's status. `started`, when
// given, runs once the window is shown. When a job still runs as the loop
// ends, the process ends at once with that status: the job is abandoned where
// it stands and nothing it may still reach is destroyed. Call once, from the
// main thread; `argc` and `argv` must outlive the call.
int run_quillfen(int& argc, char** argv, const std::function<void(QuillfenApp&)>& started = {});

}  // namespace kestrum::window
