#pragma once

#include <functional>

namespace kestrum::window {

class QuillfenApp;

// The program: without a display, one line on standard error and status 1.
// Otherwise the application with its main window shown, and the event loop
// until the window is closed; returns the loop's status. `started`, when
// given, runs once the window is shown. A job that still runs as the loop
// ends is stopped as quitting stops it, and its clean-up waited for, before
// the call returns. Call once, from the main thread; `argc` and `argv` must
// outlive the call.
int run_quillfen(int& argc, char** argv, const std::function<void(QuillfenApp&)>& started = {});

}  // namespace kestrum::window
