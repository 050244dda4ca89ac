#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/basics/file_ops.h"
#include "engine/basics/ordered_work.h"
#include "engine/basics/progress.h"
#include "engine/engine_records.h"
#include "index/kestrum_db.h"

namespace kestrum {

// Verifies every item of `db` (each as verify_stored_item does through `ops`,
// which records the outcome, an error with its reason included; the
// outcomes are recorded in list order),
// `workers` at a time (OrderedWork), their buffers sharing STREAMS_BUDGET. The sink gets the
// outcomes in list order whatever order the verifications end in. A verification that throws counts
// as an error, with its message. `progress` gets Phase::verifying over the sum of the items' file
// sizes, one report at a time. A stop requested on `stop` starts no further item, ends the running
// ones within a block (recording nothing for them) and throws KestrumCancelled once the items
// verified before have gone to the sink. Throws also when the item list
// cannot be read, or what the sink or progress function throws (after the
// running verifications end). Runs on the calling thread, which calls the
// sink, and `workers` threads it joins before returning, which call
// `progress`. Outcomes and their order do not depend on `workers`.
VerifyAllSummary verify_all(const KestrumDB& db, const FileOps& ops, const VerificationSink& sink,
                            const ProgressFn& progress = {}, const CancelToken& stop = {},
                            unsigned workers = hash_workers());

}  // namespace kestrum
