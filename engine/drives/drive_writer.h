#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "engine/basics/cancel_token.h"
#include "engine/basics/progress.h"
#include "engine/drives/drive.h"
#include "engine/drives/drive_system.h"
#include "engine/drives/system_state.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// Finds `device` among the drives of `drives` and checks that the item
// `item_id` of `db` may be written onto it: the path must be a block device
// ("Not a block device: {path}"), a drive that drive_refusal accepts under
// `state` (a partition or unlisted device is "Not a removable drive:
// {path}"), and large enough ("Image is larger than the drive: {size} >
// {size}", sizes as human_bytes writes them). Throws those, "Kestrum item
// not found" or "No parts found for split archive". Writes nothing.
WritePlan plan_drive_write(const KestrumDB& db, DriveSystem& drives, const SystemState& state,
                           std::int64_t item_id, const std::string& device);

// Unmounts the drive's partitions, opens it exclusively ("Drive is in use:
// {device}" when something else holds it), writes the image from offset 0 in
// aligned blocks of a few MiB straight to the device (the last block padded
// with zeros to the device's sector size), flushes it, then reads the
// written length back through a fresh O_DIRECT descriptor and compares its
// SHA-256 with the recorded one. `progress` gets Phase::copying while
// writing, then Phase::verifying from 0 before the first byte is read back.
// Every attempt that got the drive open is recorded in the index with its
// result. A stop requested on `stop` ends within a block and throws
// PartialImageCancelled; failures throw KestrumError with their message.
// Runs on the calling thread, plus one helper thread.
DriveWriteResult write_to_drive(const KestrumDB& db, DriveSystem& drives, const WritePlan& plan,
                                const ProgressFn& progress, const CancelToken& stop);

}  // namespace kestrum
