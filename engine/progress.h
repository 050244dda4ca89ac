#pragma once

#include <cstdint>
#include <functional>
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

}  // namespace kestrum
