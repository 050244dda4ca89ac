#include <cstdint>
#include <string>

#include "archive/path_text.h"
#include "archive/rules.h"
#include "engine/file_ops.h"
#include "engine/kestrum_engine.h"
#include "engine/staging_file.h"
#include "engine/url_fetcher.h"
#include "engine/url_name.h"

namespace kestrum {

std::int64_t KestrumEngine::download_and_ingest(const std::string& url, std::int64_t split_mb,
                                                const ProgressFn& progress) const {
  // The fetched file is the ingest's staging copy: it is neither copied nor
  // renamed before it is stored.
  const std::string name = file_name_from_url(url);
  _refuse_long_name(name);
  const std::string target = join_path(paths->tmp, name);
  // Secrets in the URL must reach the server but neither the log nor the
  // index.
  const std::string shown_url = redact_url(url);
  _log("Downloading " + shown_url);
  for (const std::string* folder : {&paths->tmp, &paths->isos, &paths->meta})
    remove_stale_staging(*folder);
  StagingFile staging(paths->tmp, name, target, 0666);
  const FileDigest fetched = fetch_url(url, staging.fd(), target, progress);
  _refuse_unsupported(name, split_mb);
  sync_file(staging.fd(), target);

  ItemPayload payload(name, "", "", 0);
  payload.source_url = shown_url;
  payload.original_path = target;
  payload.category = categorize_iso(name);
  return _store_staged(staging, name, payload, split_mb, fetched, progress);
}

}  // namespace kestrum
