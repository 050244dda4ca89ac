#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>

#include "engine/engine_records.h"

namespace kestrum {

// Exit statuses of the `kestrum` command.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // the operation failed, or verify found a mismatch
inline constexpr int EXIT_USAGE = 2;   // the command line itself is wrong
// The operation stopped on request (as after SIGINT; a SIGTERM gives 143).
inline constexpr int EXIT_CANCELLED = 130;

// What `kestrum drives` and `kestrum write` reach beyond the archive: the
// machine's drives and the terminal that confirms a write. A default one
// means the real ones: the machine's drives, standard input, and
// whether it is a terminal. The archive a command opens takes `drives`.
struct DriveAccess {
  DriveSource drives;
  std::istream* in = nullptr;
  std::optional<bool> terminal;
  // Whether a write shows its progress on `err`; by default when standard
  // error is a terminal.
  std::optional<bool> progress;
};

// The `kestrum` command: runs one archive operation named by `argv` and
// writes its result to `out`, activity messages and failures to `err`.
// Returns the exit status. Never throws a KestrumError (failures become
// messages on `err`). Runs the whole operation on the calling thread. A stop
// requested on `stop` cancels a long operation: it removes what it wrote
// (a download stopped for quitting keeps its partial body), "kestrum:
// Cancelled" goes to `err`, and the status is EXIT_CANCELLED. The drive
// commands reach drives and the terminal through `drives`.
int run_kestrum(int argc, char** argv, std::ostream& out, std::ostream& err, CancelToken stop = {},
                DriveAccess drives = {});

}  // namespace kestrum
