#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/progress.h"
#include "engine/drives/chosen_drive.h"
#include "engine/drives/drive.h"
#include "engine/drives/drive_system.h"
#include "engine/drives/system_state.h"
#include "engine/engine_records.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// Finds `device` among the drives of `drives` and checks that the item
// `item_id` of `db` may be written onto it: the path must be a block device
// ("Not a block device: {path}"), a drive that drive_refusal accepts under
// `state` (a partition or unlisted device is "Not a removable drive:
// {path}"), and large enough ("Image is larger than the drive: {size} >
// {size}", sizes as human_bytes writes them). The planned drive carries its
// disk sequence number, read before it was listed. Throws those, "Kestrum
// item not found: {id}" or "No parts found for split archive". Writes nothing.
WritePlan plan_drive_write(const KestrumDB& db, DriveSystem& drives, const SystemState& state,
                           std::int64_t item_id, const std::string& device);

// Opens the planned drive as open_chosen_drive does, refusing one that
// changed since it was planned ("The drive changed since it was chosen:
// {device}") or that the rules now refuse under `read_state`, and keeps it
// exclusively to the end of the read-back. Writes the image from offset 0 in
// aligned blocks of a few MiB straight to the device (the last block padded
// with zeros to the device's sector size), flushes it, then reads the
// written length back through a second O_DIRECT descriptor, of the same
// device, and compares its SHA-256 with the recorded one. `progress` gets
// Phase::copying while writing, then Phase::verifying from 0 before the
// first byte is read back. An attempt is recorded in the index once the drive
// is open and confirmed, whatever its end: "PASS", "FAIL", "error" (with the
// message) or "cancelled"; one refused before that leaves no record. A stop
// requested on `stop` ends within a block and throws PartialImageCancelled;
// failures throw KestrumError with their message. write_to_drives with one
// plan: `progress` is called on a helper thread, one call at a time.
DriveWriteResult write_to_drive(const KestrumDB& db, DriveSystem& drives, const WritePlan& plan,
                                const SystemStateReader& read_state, const ProgressFn& progress,
                                const CancelToken& stop, const FileOps& ops);

}  // namespace kestrum
