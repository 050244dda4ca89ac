#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "engine/kestrum_engine.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// How a front end uses the archive root: creating the layout and index when
// they are missing, opening an archive that is already there, or only
// reading one, creating no folder that is missing.
enum class ArchiveUse { create, existing, read_only };

// The layout, index and engine of one archive, as far as an opening has built
// them (a piece not built yet is null). Any thread may read it.
struct ArchivePieces {
  std::shared_ptr<const KestrumPaths> paths;
  std::shared_ptr<const KestrumDB> db;
  std::shared_ptr<const KestrumEngine> engine;

  // Every item, most recently updated first (KestrumDB::list_items).
  // Throws KestrumError("No archive is open") without an index, or the
  // index's failure.
  std::vector<ListRow> list_items() const;
  // The item with `item_id` and its parts, or nullopt when the index has no
  // such item. Throws as list_items().
  std::optional<ItemRow> get_item(std::int64_t item_id) const;
  std::vector<PartRow> get_parts(std::int64_t item_id) const;

 private:
  const KestrumDB& _index() const;
};

// Makes the logger of the engine, given the archive's layout.
using LoggerFor = std::function<Logger(const KestrumPaths&)>;

// Told of the pieces built so far each time one more exists (layout, index,
// engine), so that a caller can put each in place as soon as it exists.
using OpeningStep = std::function<void(const ArchivePieces&)>;

// Opens the archive at the root text `root` (taken as it is): builds its
// layout; for ArchiveUse::existing and read_only, throws KestrumError("No
// archive at {root}") when the root holds no index, before creating
// anything; except for read_only, creates the folders that are missing; for
// ArchiveUse::create, removes what interrupted work left behind (staging
// files and old partial downloads, then, once the index is open, what killed
// removes and split ingests left: clear_interrupted_work); then opens
// the index (creating it when missing) and builds the engine with the logger
// `logger_for` makes. Returns all three. Throws the failure of a step, after
// `step` has seen the pieces built before it. Any thread.
ArchivePieces open_archive(const std::string& root, ArchiveUse use, const LoggerFor& logger_for,
                           const OpeningStep& step = {});

}  // namespace kestrum
