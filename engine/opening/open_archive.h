#pragma once

#include <functional>
#include <memory>
#include <string>

#include "archive/layout.h"
#include "engine/engine_records.h"
#include "index/kestrum_db.h"

namespace kestrum {

// The layout and index of one archive, as far as an opening has built them
// (a piece not built yet is null). Any thread may read it.
struct OpenedArchive {
  std::shared_ptr<const KestrumPaths> paths;
  std::shared_ptr<const KestrumDB> db;
};

// Told of the pieces built so far each time one more exists (layout, index).
using OpenedStep = std::function<void(const OpenedArchive&)>;

// Opens the archive at the root text `root` (taken as it is): builds its
// layout; for ArchiveUse::existing and read_only, throws KestrumError("No
// archive at {root}") when the root holds no index, before creating
// anything; except for read_only, creates the folders that are missing; for
// ArchiveUse::create, removes what interrupted work left behind (staging
// files and old partial downloads, then, once the index is open, what killed
// removes and split ingests left: clear_interrupted_work); then opens
// the index (creating it when missing). Returns both. Throws the failure of
// a step, after `step` has seen the pieces built before it. Any thread.
OpenedArchive open_archive(const std::string& root, ArchiveUse use, const OpenedStep& step = {});

}  // namespace kestrum
