/*
 * Walks a folder for images, hands each one to the engine in turn and turns the outcomes into
 * text. One file's failure becomes a result like the others, so the loop goes on to the next; a
 * failed folder walk throws before anything is ingested. Each outcome is counted first and then
 * passed to the sink.
 */
#include "engine/import_folder.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "archive/unicode_text.h"
#include "engine/file_ops.h"

namespace kestrum {

std::string imported_file_line(const ImportedFile& file) {
  switch (file.result) {
    case ImportedFile::Result::ingested:
      return "Ingested " + file.path + " as item " + std::to_string(file.item_id);
    case ImportedFile::Result::skipped:
      return "Skipped " + file.path + ": same content as item " + std::to_string(file.item_id);
    case ImportedFile::Result::failed:
      break;
  }
  return "Failed " + file.path + ": " + file.message;
}

std::string import_summary_line(const ImportSummary& summary) {
  return std::to_string(summary.files) + " files: " + std::to_string(summary.ingested) +
         " ingested, " + std::to_string(summary.skipped) + " skipped, " +
         std::to_string(summary.failed) + " failed";
}

std::vector<std::string> iso_files_under(const std::string& dir) {
  const auto st = stat_if_exists(dir);
  if (!st)
    throw_system_error(ENOENT, dir);
  if (!S_ISDIR(st->st_mode))
    throw_system_error(ENOTDIR, dir);

  namespace fs = std::filesystem;
  std::vector<std::string> files;
  // With an error code the iterator does not throw: a failed step ends the loop, and the check
  // after it discards the partial list.
  std::error_code error;
  fs::recursive_directory_iterator entries(dir, error);
  for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    // "Disk.ISO" is lowered to "disk.iso" and passes; a folder named "x.iso" passes too, but fails
    // the regular-file test below and is still descended into.
    if (!ascii_lower(name).ends_with(".iso"))
      continue;
    // Kept apart from the walk's own error, so an entry whose kind cannot be read is left out
    // without ending the walk.
    std::error_code kind_error;
    if (entries->is_regular_file(kind_error))
      files.push_back(normalize_path(entries->path().string()));
  }
  if (error)
    throw KestrumError(error.message() + ": " + dir);
  // Directory order is unspecified; sorting makes the import order, and so which of two identical
  // images comes first, repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

ImportSummary import_files(const KestrumEngine& engine, const std::vector<std::string>& files,
                           std::int64_t split_mb, const ImportSink& sink,
                           const ProgressFn& progress) {
  ImportSummary summary;
  for (const std::string& path : files) {
    ImportedFile file;
    file.path = normalize_path(path);
    try {
      const IngestOutcome outcome = engine.ingest_new_content(path, split_mb, progress);
      file.item_id = outcome.id;
      file.result =
          outcome.skipped ? ImportedFile::Result::skipped : ImportedFile::Result::ingested;
    } catch (const std::exception& failure) {
      file.result = ImportedFile::Result::failed;
      file.message = failure.what();
    }
    ++summary.files;
    switch (file.result) {
      case ImportedFile::Result::ingested:
        ++summary.ingested;
        break;
      case ImportedFile::Result::skipped:
        ++summary.skipped;
        break;
      case ImportedFile::Result::failed:
        ++summary.failed;
        break;
    }
    // Outside the try block, so an exception from the sink ends the import instead of counting as
    // a failed file.
    if (sink)
      sink(file);
  }
  return summary;
}

ImportSummary import_folder(const KestrumEngine& engine, const std::string& dir,
                            std::int64_t split_mb, const ImportSink& sink,
                            const ProgressFn& progress) {
  return import_files(engine, iso_files_under(dir), split_mb, sink, progress);
}

}  // namespace kestrum
