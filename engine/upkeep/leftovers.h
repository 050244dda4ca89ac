#pragma once

#include "archive/layout.h"
#include "engine/basics/file_ops.h"

namespace kestrum {

// Clears what interrupted work left in the archive: staging files in tmp,
// isos and meta that no live process holds, and partial downloads in tmp
// that have not been written for PARTIAL_DOWNLOAD_MAX_AGE. Younger partial downloads stay, to be
// resumed; their age is measured on the clock of `ops`. Run when an archive
// is opened for writing. Failures are ignored: a leftover that stays only
// takes room. Any thread.
void remove_leftovers(const KestrumPaths& paths, const FileOps& ops);

}  // namespace kestrum
