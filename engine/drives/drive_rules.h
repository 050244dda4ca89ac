#pragma once

#include <optional>
#include <string>

#include "engine/drives/drive.h"
#include "engine/drives/system_state.h"

namespace kestrum {

// Why an image may not be written to `drive`, or nullopt when it is a
// candidate. A candidate is removable or attached by USB or SD/MMC, is not
// optical, has media, is not flagged as a system device and holds none of a
// mounted /, /boot, /usr, /var or /home, an active swap or the archive root.
// The reasons: "Not a removable drive: {device}", "Optical drive: {device}",
// "No media in drive: {device}", "Drive holds the system: {device}" and
// "Drive holds the archive: {device}". Any thread.
std::optional<std::string> drive_refusal(const Drive& drive, const SystemState& state);

}  // namespace kestrum
