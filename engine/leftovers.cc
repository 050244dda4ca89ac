/*
 * Passes the tmp folder and the age limit to the partial-download cleanup.
 */
#include "engine/leftovers.h"

#include "engine/partial_download.h"

namespace kestrum {

void remove_leftovers(const KestrumPaths& paths) {
  remove_expired_partials(paths.tmp, PARTIAL_DOWNLOAD_MAX_AGE);
}

}  // namespace kestrum
