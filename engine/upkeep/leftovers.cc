#include "engine/upkeep/leftovers.h"

#include "engine/fetching/partial_download.h"
#include "engine/storing/staging_file.h"

namespace kestrum {

void remove_leftovers(const KestrumPaths& paths, const FileOps& ops) {
  // Partial downloads are not named as staging files, so the sweep passes them by.
  for (const std::string* folder : {&paths.tmp, &paths.isos, &paths.meta})
    remove_stale_staging(*folder);
  remove_expired_partials(paths.tmp, PARTIAL_DOWNLOAD_MAX_AGE, ops);
}

}  // namespace kestrum
