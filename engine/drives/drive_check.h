#pragma once

#include <string>

#include "engine/drives/drive_system.h"
#include "engine/engine_records.h"
#include "index/kestrum_db.h"

namespace kestrum {

// Finds which archived image the drive `device` holds, reading it only: the
// path must be a block device ("Not a block device: {path}") that `drives`
// lists and that check_refusal accepts (a partition or an unlisted device is
// "Not a removable drive: {path}"); it is opened for reading through the
// drive system, bypassing the page cache, and must be the drive just listed
// ("The drive changed since it was chosen: {device}"). Nothing is unmounted
// and nothing opened for writing. The candidates are the items with a
// digest no larger than the drive. One pass reads the drive from its start
// no further than the longest candidate still in the running: a copy of the
// digest state at each candidate's length is compared with its digest, and
// after the first MiB every candidate whose kept first-MiB digest differs
// is dropped. When the drive's last recorded write (by model and serial) was
// of an item and that item matches, the pass ends there; else the longest
// match counts. The check is recorded (record_check) with the item found or
// none. `progress` gets Phase::verifying with the bytes hashed so far. A
// stop requested on `stop` throws KestrumCancelled within a block and
// records nothing. Throws those messages, the system's message naming the
// device, or the index's. Runs on the calling thread plus one helper.
DriveCheckResult check_drive(const KestrumDB& db, DriveSystem& drives, const std::string& device,
                             const ProgressFn& progress, const CancelToken& stop);

}  // namespace kestrum
