#pragma once

#include <stop_token>

#include "engine/engine_records.h"

namespace kestrum {

// Throws KestrumCancelled when a stop has been requested on `stop`. Any thread.
void throw_if_stopped(const std::stop_token& stop);

// `progress` behind a check of `stop`: each report first throws
// KestrumCancelled when a stop has been requested. The engine's loops report
// once per block, so a long operation handed this function stops within a
// block of the request. With a token that can never stop, `progress` itself.
ProgressFn stoppable(ProgressFn progress, std::stop_token stop);

}  // namespace kestrum
