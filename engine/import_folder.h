#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/constants.h"
#include "engine/kestrum_engine.h"
#include "engine/progress.h"

namespace kestrum {

// What importing one file did.
struct ImportedFile {
  enum class Result { ingested, skipped, failed };
  std::string path;
  Result result = Result::failed;
  std::int64_t item_id = 0;  // the new item, or the item whose content it repeats
  std::string message;       // why it failed
};

// Counts of an import.
struct ImportSummary {
  std::size_t files = 0;
  std::size_t ingested = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
};

// "Ingested {path} as item {id}", "Skipped {path}: same content as item
// {id}" or "Failed {path}: {message}".
std::string imported_file_line(const ImportedFile& file);

// "{n} files: {i} ingested, {s} skipped, {f} failed".
std::string import_summary_line(const ImportSummary& summary);

// Every file below the folder `dir`, at any depth, whose name ends in ".iso"
// in any letter case, as path texts under `dir`, in byte order of those
// texts. Links to files count; links to folders are not followed. Throws the
// file system's message when `dir` is missing, not a folder, or a folder
// below it cannot be read. Any thread.
std::vector<std::string> iso_files_under(const std::string& dir);

// Called after each file, on the calling thread.
using ImportSink = std::function<void(const ImportedFile&)>;

// Ingests `files` one after another in the given order, through
// KestrumEngine::ingest_new_content: a file whose digest an item already has
// is skipped, a failure is counted and the import goes on. `progress` gets
// each file's own progress. Throws only what `sink` throws. Runs on the
// calling thread.
ImportSummary import_files(const KestrumEngine& engine, const std::vector<std::string>& files,
                           std::int64_t split_mb, const ImportSink& sink,
                           const ProgressFn& progress = {});

// import_files of iso_files_under(dir). Throws as both.
ImportSummary import_folder(const KestrumEngine& engine, const std::string& dir,
                            std::int64_t split_mb, const ImportSink& sink,
                            const ProgressFn& progress = {});

}  // namespace kestrum
