#pragma once

#include <memory>
#include <string>

#include "engine/drives/drive_system.h"
#include "engine/drives/text_agent.h"

namespace kestrum {

// The UDisks2 service on the system bus (or on the bus at `bus_address`, when
// given), reached through sd-bus: drives from its object manager, unmounting
// through it, and the device opened by its OpenDevice, which asks the user's
// authorisation agent once and needs no root. Each unmount and OpenDevice
// runs with the agent `agent` starts, ended right after it. Returns nullptr
// when no UDisks2 answers. Any thread; the object is used by one thread at a
// time.
std::unique_ptr<DriveSystem> connect_udisks(const std::string& bus_address = {},
                                            TextAgentStarter agent = terminal_text_agent());

// Whether a failed call of UDisks2, by its D-Bus error `name` and `message`
// (either may be null), says that another holder has the device: the name
// DeviceBusy or System.Error.EBUSY, or the generic Failed of OpenDevice
// whose message ends in the system's text for EBUSY. Any thread.
bool udisks_says_busy(const char* name, const char* message);

}  // namespace kestrum
