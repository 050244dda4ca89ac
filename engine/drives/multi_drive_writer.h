#pragma once

#include <vector>

#include "engine/basics/file_ops.h"
#include "engine/drives/chosen_drive.h"
#include "engine/drives/drive_system.h"
#include "engine/engine_records.h"
#include "index/kestrum_db.h"

namespace kestrum {

// Writes one item's image onto every drive of `plans` (plans of the same
// item, one per drive) from a single read of its stored bytes, and reads each
// drive back. The drives are opened one after another on the calling thread
// as open_chosen_drive does (the identity check and the rules under
// `read_state`, each drive kept exclusively to the end of its read-back); a
// drive that cannot be opened is left untouched and unrecorded. Then one
// thread reads the image once and one thread per opened drive writes it
// from buffers of its own in aligned blocks straight to the device (the last
// block padded with zeros to its sector size), flushes it, and reads the
// written length back through a fresh O_DIRECT descriptor, comparing its
// SHA-256 with the recorded one. A drive that fails or goes away is
// recorded with its error and no longer waited for; the others go on. Every
// opened drive's attempt is recorded once it ends: "PASS", "FAIL", "error"
// (with the message) or "cancelled". A stop requested on `stop` ends every
// drive within a block, each recorded as cancelled with
// PartialImageCancelled as its failure (a drive not opened yet gets
// KestrumCancelled). `progress` gets each drive's reports, as write_to_drive
// describes them, and nullopt once the drive has ended, one call at a time
// from the drives' threads. The image is read through `ops`; the devices
// are written with the real calls. Returns one
// outcome per plan, in the order of `plans`; throws only std::bad_alloc.
// The drive system is used by one thread at a time.
std::vector<DriveWriteOutcome> write_to_drives(const KestrumDB& db, DriveSystem& drives,
                                               const std::vector<WritePlan>& plans,
                                               const SystemStateReader& read_state,
                                               const DrivesProgressFn& progress,
                                               const CancelToken& stop, const FileOps& ops);

}  // namespace kestrum
