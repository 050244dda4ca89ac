#pragma once

#include <optional>
#include <string>
#include <vector>

#include "index/identity_table.h"

namespace kestrum {

// "{name} has no partition table: a computer will not start from a stick
// written with it" for an image identified without one; else nullopt.
std::optional<std::string> stick_warning(const std::optional<IdentityRecord>& identity,
                                         const std::string& name);

}  // namespace kestrum
