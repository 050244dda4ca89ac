#pragma once

#include <ostream>

namespace kestrum {

// Exit statuses of the `kestrum` command.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // the operation failed, or verify found a mismatch
inline constexpr int EXIT_USAGE = 2;   // the command line itself is wrong

// The `kestrum` command: runs one archive operation named by `argv` and
// writes its result to `out`, activity messages and failures to `err`.
// Returns the exit status. Never throws a KestrumError (failures become
// messages on `err`). Runs the whole operation on the calling thread.
int run_kestrum(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace kestrum
