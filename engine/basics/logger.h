#pragma once

#include <functional>
#include <string>

namespace kestrum {

// Receives one activity message; may throw, and the engine does not catch it.
using Logger = std::function<void(const std::string&)>;

}  // namespace kestrum
