/*
 * Builds an archive in stages (layout, index, engine), each from the ones before it, and shows the
 * growing set to the caller's callback after each. The item queries need only the index, so they
 * work before an engine exists.
 */
#include "engine/upkeep/open_archive.h"

#include <sys/stat.h>

#include "archive/errors.h"
#include "engine/storing/interrupted_work.h"
#include "engine/upkeep/leftovers.h"

namespace kestrum {

const KestrumDB& ArchivePieces::_index() const {
  if (!db)
    throw KestrumError("No archive is open");
  return *db;
}

std::vector<ListRow> ArchivePieces::list_items() const {
  return _index().list_items();
}

std::optional<ItemRow> ArchivePieces::get_item(std::int64_t item_id) const {
  return _index().get_item(item_id);
}

std::vector<PartRow> ArchivePieces::get_parts(std::int64_t item_id) const {
  return _index().get_parts(item_id);
}

ArchivePieces open_archive(const std::string& root, ArchiveUse use, const LoggerFor& logger_for,
                           const OpeningStep& step) {
  // `step` may be empty, and calling an empty std::function throws.
  const auto tell = [&step](const ArchivePieces& pieces) {
    if (step)
      step(pieces);
  };
  // When a later stage throws, this set is destroyed, so earlier pieces live on only where `step`
  // copied their pointers.
  ArchivePieces pieces;
  pieces.paths = std::make_shared<const KestrumPaths>(root);
  tell(pieces);

  // Must come before ensure(), which would leave folders at a root that holds no archive. Any stat
  // failure counts as no archive, a denied permission too.
  if (use != ArchiveUse::create) {
    struct stat st {};
    if (::stat(pieces.paths->db.c_str(), &st) != 0)
      throw KestrumError("No archive at " + pieces.paths->base);
  }
  if (use != ArchiveUse::read_only)
    pieces.paths->ensure();
  if (use == ArchiveUse::create)
    remove_leftovers(*pieces.paths);

  pieces.db = std::make_shared<const KestrumDB>(pieces.paths->db);
  // A killed remove or split ingest is finished once the index can say
  // which of what it left belongs to no item.
  if (use == ArchiveUse::create)
    clear_interrupted_work(*pieces.paths, *pieces.db);
  tell(pieces);

  // `logger_for` is called unchecked, so unlike `step` it must not be empty.
  pieces.engine =
      std::make_shared<const KestrumEngine>(pieces.paths, pieces.db, logger_for(*pieces.paths));
  tell(pieces);
  return pieces;
}

}  // namespace kestrum
