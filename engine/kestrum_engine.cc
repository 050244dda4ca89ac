#include "engine/kestrum_engine.h"

#include <utility>

#include "engine/reading/rebuild_verify.h"

namespace kestrum {

KestrumEngine::KestrumEngine(std::shared_ptr<const KestrumPaths> paths,
                             std::shared_ptr<const KestrumDB> db, Logger logger,
                             std::int64_t split_threshold, std::shared_ptr<const FileOps> file_ops)
    : paths(std::move(paths)),
      db(std::move(db)),
      logger(std::move(logger)),
      _file_ops(file_ops ? std::move(file_ops) : std::make_shared<const FileOps>()),
      _ingester(this->paths, this->db, this->logger, split_threshold, _file_ops) {}

std::int64_t KestrumEngine::ingest_file(const std::string& source_path,
                                        const std::optional<std::string>& source_url,
                                        std::int64_t split_mb, const ProgressFn& progress,
                                        const SumsChoice& sums, const CancelToken& stop) const {
  return _ingester.ingest_file(source_path, source_url, split_mb, progress, sums, stop, false).id;
}

IngestOutcome KestrumEngine::ingest_new_content(const std::string& source_path,
                                                std::int64_t split_mb, const ProgressFn& progress,
                                                const CancelToken& stop,
                                                const std::function<void()>& before_record) const {
  return _ingester.ingest_file(source_path, std::nullopt, split_mb, progress, {}, stop, true,
                               before_record);
}

std::int64_t KestrumEngine::download_and_ingest(const std::string& url, std::int64_t split_mb,
                                                const ProgressFn& progress, const SumsChoice& sums,
                                                const CancelToken& stop) const {
  return _ingester.download_and_ingest(url, split_mb, progress, sums, stop);
}

std::string KestrumEngine::rebuild_item(std::int64_t item_id, const std::string& output_dir,
                                        const ProgressFn& progress, const CancelToken& stop) const {
  return rebuild_stored_item(*db, item_id, output_dir, progress, stop, *_file_ops);
}

VerifyResult KestrumEngine::verify_item(std::int64_t item_id, const ProgressFn& progress,
                                        const CancelToken& stop) const {
  return verify_stored_item(*db, item_id, progress, stop, *_file_ops);
}

}  // namespace kestrum
