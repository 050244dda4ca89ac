#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/constants.h"
#include "engine/basics/progress.h"
#include "engine/engine_records.h"
#include "engine/ingest/ingester.h"

namespace kestrum {

// Ingests `files` through `ingester` as the face's ingest_new_content does,
// two at a time (OrderedWork), each recorded only after those before it in
// the given order, so that a file whose digest an item or an earlier file
// already has is skipped. A failure is counted and the import goes on. The sink gets the
// files in the given order. `progress` gets the progress of the first file
// still being stored. A stop requested on `stop` starts no further file and
// ends those being stored within a block, leaving nothing of them, then
// throws KestrumCancelled once the files stored before have gone to the
// sink. Throws also what `sink` throws. Runs on the calling thread and two
// threads it joins before returning; `progress` is called on those, one at a
// time, and the ingester's logger on both, possibly at once.
ImportSummary import_files(const Ingester& ingester, const std::vector<std::string>& files,
                           std::int64_t split_mb, const ImportSink& sink,
                           const ProgressFn& progress = {}, const CancelToken& stop = {});

// import_files of every file below the folder `dir`, at any depth, whose
// name ends in ".iso" in any letter case, in byte order of their path texts
// under `dir`. Links to files count; links to folders are not followed. A
// folder below `dir` that cannot be read counts as a failed file, at the
// place of its path text, with the file system's reason ("Permission
// denied"); the rest is imported. Throws the file system's message when
// `dir` is missing or not a folder, or as import_files.
ImportSummary import_folder(const Ingester& ingester, const std::string& dir, std::int64_t split_mb,
                            const ImportSink& sink, const ProgressFn& progress = {},
                            const CancelToken& stop = {});

}  // namespace kestrum
