#include <cstdint>
#include <string>

#include "archive/path_text.h"
#include "engine/kestrum_engine.h"
#include "engine/url_fetcher.h"
#include "engine/url_name.h"

namespace kestrum {

std::int64_t KestrumEngine::download_and_ingest(const std::string& url, std::int64_t split_mb,
                                                const ProgressFn& progress) const {
  // The fetched file gets its final item name at once, so the ingest takes it
  // as its own staging copy and neither copies nor renames it.
  const std::string name = file_name_from_url(url);
  _refuse_long_name(name);
  const std::string target = join_path(paths->tmp, name);
  // A password in the URL must reach the server but neither the log nor the
  // index.
  const std::string shown_url = redact_url(url);
  logger("Downloading " + shown_url);
  const FileDigest fetched = fetch_url(url, target, progress);
  return _ingest(target, shown_url, split_mb, fetched, progress).id;
}

}  // namespace kestrum
