#include "engine/upkeep/import_folder.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "archive/unicode_text.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/ordered_work.h"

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

namespace {

namespace fs = std::filesystem;

// One thing the import goes through: a file to ingest, or a folder below
// the imported one that could not be read, with why.
struct ImportEntry {
  std::string path;
  std::optional<std::string> unreadable;
};

// Adds the ".iso" files below `folder` to `found`, and every folder that
// cannot be read (with the reason) in place of what it holds.
void walk(const std::string& folder, std::vector<ImportEntry>& found) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string path = normalize_path(entries->path().string());
    std::error_code kind_error;
    // Links to folders are not followed, so no walk runs in a circle.
    if (entries->symlink_status(kind_error).type() == fs::file_type::directory) {
      walk(path, found);
      continue;
    }
    const std::string name = entries->path().filename().string();
    if (ascii_lower(name).ends_with(".iso") && entries->is_regular_file(kind_error))
      found.push_back(ImportEntry{path, std::nullopt});
  }
  if (error)
    found.push_back(ImportEntry{normalize_path(folder), error.message()});
}

std::vector<ImportEntry> entries_under(const std::string& dir) {
  const auto st = stat_if_exists(dir);
  if (!st)
    throw_system_error(ENOENT, dir);
  if (!S_ISDIR(st->st_mode))
    throw_system_error(ENOTDIR, dir);
  std::vector<ImportEntry> found;
  walk(dir, found);
  std::sort(found.begin(), found.end(),
            [](const ImportEntry& a, const ImportEntry& b) { return a.path < b.path; });
  return found;
}

// How many files an import stores at once: the copy of one overlaps the
// hashing and flushing of the other.
constexpr unsigned IMPORT_WORKERS = 2;

ImportSummary import_entries(const Ingester& ingester, const std::vector<ImportEntry>& entries,
                             std::int64_t split_mb, const ImportSink& sink,
                             const ProgressFn& progress, const CancelToken& stop) {
  std::vector<ImportedFile> ended(entries.size());
  OrderedWork work(entries.size(), IMPORT_WORKERS, stop);
  // Only the progress of the first file still running is passed on, so that
  // the reports go forward as the lines do.
  std::mutex progress_mutex;
  std::set<std::size_t> running;

  const auto ingest = [&](std::size_t index, unsigned /*worker*/) {
    const ImportEntry& entry = entries[index];
    ImportedFile file;
    file.path = entry.path;
    if (entry.unreadable) {
      file.message = *entry.unreadable;
      ended[index] = std::move(file);
      return;
    }
    {
      std::lock_guard lock(progress_mutex);
      running.insert(index);
    }
    const auto report = [&](const Progress& step) {
      std::lock_guard lock(progress_mutex);
      if (progress && *running.begin() == index)
        progress(step);
    };
    try {
      // Files are recorded in list order, so that of two with the same
      // content the first is stored and the second skipped.
      const IngestOutcome outcome =
          ingester.ingest_file(entry.path, std::nullopt, split_mb, report, {}, stop,
                               Ingester::never_again, [&] { work.wait_for_earlier(index); });
      file.item_id = outcome.id;
      file.result =
          outcome.skipped ? ImportedFile::Result::skipped : ImportedFile::Result::ingested;
    } catch (const KestrumCancelled&) {
      std::lock_guard lock(progress_mutex);
      running.erase(index);
      throw;
    } catch (const std::exception& failure) {
      file.result = ImportedFile::Result::failed;
      file.message = failure.what();
    }
    std::lock_guard lock(progress_mutex);
    running.erase(index);
    ended[index] = std::move(file);
  };

  ImportSummary summary;
  work.run(ingest, [&](std::size_t index) {
    const ImportedFile& file = ended[index];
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
    if (sink)
      sink(file);
  });
  return summary;
}

}  // namespace

ImportSummary import_files(const Ingester& ingester, const std::vector<std::string>& files,
                           std::int64_t split_mb, const ImportSink& sink,
                           const ProgressFn& progress, const CancelToken& stop) {
  std::vector<ImportEntry> entries;
  for (const std::string& path : files)
    entries.push_back(ImportEntry{normalize_path(path), std::nullopt});
  return import_entries(ingester, entries, split_mb, sink, progress, stop);
}

ImportSummary import_folder(const Ingester& ingester, const std::string& dir, std::int64_t split_mb,
                            const ImportSink& sink, const ProgressFn& progress,
                            const CancelToken& stop) {
  return import_entries(ingester, entries_under(dir), split_mb, sink, progress, stop);
}

}  // namespace kestrum
