#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

namespace kestrum {

// What a long operation is doing at the moment.
enum class Phase { copying, hashing, splitting, downloading, rebuilding, verifying };

// Lower-case English word for a phase ("copying", ...).
std::string_view phase_name(Phase phase);

// One progress report: `done` of `total` bytes; `total` is -1 when unknown
// (a download whose length the server does not announce).
struct Progress {
  Phase phase;
  std::int64_t done;
  std::int64_t total;
};

// Called on the thread that runs the operation, as often as once per block;
// callers that forward it elsewhere must throttle. An empty function costs
// nothing.
using ProgressFn = std::function<void(const Progress&)>;

// Throws KestrumCancelled when a stop has been requested on `stop`. Any thread.
void throw_if_stopped(const std::stop_token& stop);

// `progress` behind a check of `stop`: each report first throws
// KestrumCancelled when a stop has been requested. The engine's loops report
// once per block, so a long operation handed this function stops within a
// block of the request. With a token that can never stop, `progress` itself.
ProgressFn stoppable(ProgressFn progress, std::stop_token stop);

}  // namespace kestrum
