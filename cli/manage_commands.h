#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "engine/kestrum_engine.h"

namespace kestrum {

// The `kestrum` commands that manage a whole archive. Each writes its result
// lines to `out` as they come and returns the exit status; a failure of the
// operation itself throws KestrumError. Calling thread.

// `remove ID`: prints "Removed {name}".
int run_remove_command(const KestrumEngine& engine, std::int64_t item_id, std::ostream& out);

// `verify --all`: one line per item as it finishes, then the summary; 0 only
// when every item passed.
int run_verify_all_command(const KestrumEngine& engine, std::ostream& out);

// `import DIR`: one line per file, then the summary; 1 when a file failed.
int run_import_command(const KestrumEngine& engine, const std::string& dir, std::int64_t split_mb,
                       std::ostream& out);

// `recover`: rebuilds the index of the archive at the root text `root` (its
// folders are created first); one line per item, then the summary. Activity
// messages go to `err` and the archive's log.
int run_recover_command(const std::string& root, std::ostream& out, std::ostream& err);

}  // namespace kestrum
