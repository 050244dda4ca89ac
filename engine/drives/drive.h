#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_records.h"

namespace kestrum {

// "{vendor} {model}" without empty words; "Unknown drive" when both are empty.
std::string drive_model(const Drive& drive);

}  // namespace kestrum
