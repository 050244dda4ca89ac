#include "engine/opening/open_archive.h"

#include <sys/stat.h>

#include "archive/errors.h"
#include "engine/storing/interrupted_work.h"
#include "engine/upkeep/leftovers.h"

namespace kestrum {

OpenedArchive open_archive(const std::string& root, ArchiveUse use, const OpenedStep& step) {
  const auto tell = [&step](const OpenedArchive& pieces) {
    if (step)
      step(pieces);
  };
  OpenedArchive pieces;
  pieces.paths = std::make_shared<const KestrumPaths>(root);
  tell(pieces);

  if (use != ArchiveUse::create) {
    struct stat st {};
    if (::stat(pieces.paths->db.c_str(), &st) != 0)
      throw KestrumError("No archive at " + pieces.paths->base);
  }
  if (use != ArchiveUse::read_only)
    pieces.paths->ensure();
  if (use == ArchiveUse::create) {
    const FileOps direct;  // opening comes before the engine, and its seam, exists
    remove_leftovers(*pieces.paths, direct);
  }

  pieces.db = std::make_shared<const KestrumDB>(pieces.paths->db);
  // A killed remove or split ingest is finished once the index can say
  // which of what it left belongs to no item.
  if (use == ArchiveUse::create)
    clear_interrupted_work(*pieces.paths, *pieces.db);
  tell(pieces);
  return pieces;
}

}  // namespace kestrum
