#pragma once

// UniqueFd is a record of the engine's face.
#include "engine/engine_records.h"
