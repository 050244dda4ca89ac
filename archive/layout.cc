/*
 * Derives the paths of an archive root from one normalised base and creates its folders on
 * request.
 */
#include "archive/layout.h"

#include "archive/constants.h"
#include "archive/directories.h"
#include "archive/path_text.h"

namespace kestrum {

// Members are initialised in declaration order, so base must stay declared first and logs before
// log.
KestrumPaths::KestrumPaths(std::string_view root)
    : base(normalize_path(root)),
      isos(join_path(base, "isos")),
      shards(join_path(base, "shards")),
      meta(join_path(base, "meta")),
      logs(join_path(base, "logs")),
      tmp(join_path(base, "tmp")),
      db(join_path(base, DB_NAME)),
      log(join_path(logs, LOG_NAME)) {}

void KestrumPaths::ensure() const {
  for (const std::string* dir : {&base, &isos, &shards, &meta, &logs, &tmp}) {
    make_directories(*dir);
  }
}

}  // namespace kestrum
