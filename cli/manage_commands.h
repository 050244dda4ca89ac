#pragma once

#include "cli/command.h"
#include "cli/kestrum_cli.h"
#include "engine/kestrum_archive.h"

// The `kestrum` commands that manage a whole archive. Each action writes its
// result lines to the invocation's `out` as they come and returns the exit
// status; a failure of the operation itself throws KestrumError.
namespace kestrum::cli {

// `remove ID`: prints "Removed {name}".
Action setup_remove_command(CLI::App& command);

// `import FOLDER [--split-mb N]`: one line per file (escaped as list cells
// are), then the summary; 1 when a file or folder failed.
Action setup_import_command(CLI::App& command);

// `recover`: rebuilds the index from the stored files; one line per item,
// then the summary.
Action setup_recover_command(CLI::App& command);

// The body of `verify --all`: one line per item in list order, then the
// summary; 0 only when every item passed. A stop requested on `stop` throws
// KestrumCancelled after the lines of the items verified before it.
int run_verify_all(const KestrumArchive& engine, std::ostream& out, const CancelToken& stop);

}  // namespace kestrum::cli
