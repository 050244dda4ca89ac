#pragma once

// CancelToken and CancelSource are records of the engine's face.
#include "engine/engine_records.h"
