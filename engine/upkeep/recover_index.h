#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "archive/layout.h"
#include "engine/engine_records.h"
#include "index/storage_mode.h"

namespace kestrum {}  // namespace kestrum
