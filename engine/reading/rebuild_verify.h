#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/basics/file_ops.h"
#include "engine/basics/hash_stream.h"
#include "engine/basics/progress.h"
#include "engine/engine_records.h"
#include "index/kestrum_db.h"

namespace kestrum {

// Writes the image of the item `item_id` of `db` as {output_dir}/{name}
// (creating output_dir with its parents) and returns that path: a whole item
// copied from its stored file (with its permission bits and times), a split
// one from its parts in order. The image is written under a private name in
// output_dir and renamed over {name} only once every byte is on the disk, so
// {name} is never a partial image; a failure removes the private file, and
// the next rebuild of the name removes those that killed processes left.
// `progress` gets Phase::rebuilding. Each stored file must give exactly the
// bytes recorded for it (a whole item's its file_size, a part its
// part_size), all of them the item's file_size, and the file written must
// have the recorded SHA-256 (when one is recorded): it is hashed as it is
// written, read back on a thread of its own beside the copy and the flush.
// A stop requested on `stop` throws KestrumCancelled, removing the private
// file and the folders made. Throws "Kestrum item not found: {id}", "No parts found
// for split archive", "Refusing to overwrite a file of the archive: {path}"
// (a stored image, manifest or part the index records), "Cannot create
// folder {path}: {reason}", "Not enough free space in {folder}: ...",
// "Stored file is shorter than recorded: {path} ({got} of {recorded}
// bytes)", "Stored file is longer than recorded: {path} (more than
// {recorded} bytes)", "The parts of {name} hold {n} bytes, {recorded}
// recorded", "The rebuilt image of {name} does not match the recorded
// SHA-256: {digest}", or the file system's message. Runs on the calling
// thread and the hashing one. Opens, reads, writes, copies, flushes, the
// rename and the free-space lookup go through `ops`.
std::string rebuild_stored_item(const KestrumDB& db, std::int64_t item_id,
                                const std::string& output_dir, const ProgressFn& progress,
                                const CancelToken& stop, const FileOps& ops);

// Hashes the stored bytes of the item `item_id` of `db` (its parts in order,
// for a split item, as one stream; nothing is rebuilt anywhere), compares
// with the recorded digest and records the verification in the index; bytes
// that cannot be read are recorded as an error with the reason before that
// failure passes on. `progress` gets Phase::verifying. Throws
// KestrumCancelled when a stop is requested on `stop` (recording nothing),
// "Kestrum item not found: {id}" (also for an item removed while it was read,
// recording nothing), "No parts found for split archive", or the file
// system's or index's message. Any thread; several may verify at once. Opens
// and reads go through `ops`.
// `before_record`, when given, is called before the outcome is recorded: it
// may wait (so that several verifications record in a given order) or throw,
// and then nothing is recorded. The bytes pass through `stream_blocks`
// blocks (HashStream).
VerifyResult verify_stored_item(const KestrumDB& db, std::int64_t item_id,
                                const ProgressFn& progress, const CancelToken& stop,
                                const FileOps& ops, const std::function<void()>& before_record = {},
                                std::size_t stream_blocks = HashStream::RING);

// As rebuild_stored_item, but a rebuilt image whose digest is not the
// recorded one is no exception: nothing is published and the result says
// so, with the digest found and the mismatch's message. Throws as
// rebuild_stored_item otherwise.
RebuildResult rebuild_checked(const KestrumDB& db, std::int64_t item_id,
                              const std::string& output_dir, const ProgressFn& progress,
                              const CancelToken& stop, const FileOps& ops);

}  // namespace kestrum
