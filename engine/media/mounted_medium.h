#pragma once

#include <optional>
#include <string>

#include "index/media_table.h"

#include "engine/engine_records.h"

namespace kestrum {

// True when the open `fd` lies on the mount of `mounted` itself, at its
// mount point and from its device: not on whatever is left at that path once
// the medium was unmounted. Any thread.
bool lies_on(int fd, const MountedMedium& mounted);

}  // namespace kestrum
