#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "engine/machines/firmware.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// The programs and firmware descriptors a machine is started with.
struct MachineTools {
  std::string qemu = "qemu-system-x86_64";  // looked up in PATH
  std::string nbdkit = "nbdkit";            // looked up in PATH
  std::vector<std::string> firmware_folders = FIRMWARE_DESCRIPTOR_FOLDERS;
};

// Starts `item`'s image in a throw-away virtual machine and returns once the
// machine has powered off. The image is the machine's only drive, a
// read-only CD-ROM: a whole item's stored file as it is, a split item's parts
// joined by nbdkit's split plugin on a Unix socket in a private folder. UEFI
// firmware comes from QEMU's firmware descriptors, with a private copy of
// its variable store. KVM is used when kvm_available(), else QEMU's emulator,
// which `options.notice` is told (no_kvm: "KVM is not available: the machine
// runs emulated and slowly"), then (starting) "Starting {name} ({BIOS|UEFI},
// {KVM|TCG})".
// When QEMU reports a KVM internal error (KVM opened but cannot run the
// machine, as under some nested virtualisation), that run is ended and
// recorded as failed, `options.notice` is told (kvm_failed) "KVM could not
// run the machine: it runs emulated and slowly", and the machine starts again under
// the emulator.
//
// Before anything starts, throws choose_firmware's refusals (from
// read_boot_entries), "Install qemu-system-x86 to start images", "Install
// nbdkit to start split images", "Install ovmf to start images under UEFI",
// "Not enough free memory: {n} MiB asked, {m} MiB free", or the file
// system's message for a stored file that is missing or not a regular file.
// Then the start is recorded in the index (kestrum_boots) and its end when
// the machine stops: "powered off"; "stopped" on a stop request, which ends
// the machine (SIGTERM, then SIGKILL after 5 s) and throws KestrumCancelled;
// or "failed", throwing "QEMU {exited with status n|was killed by signal n}:
// {its last message}" (or nbdkit's). In every case the helper processes
// have ended and the private folder is gone when it returns or throws, and
// nothing has been written to the archive but the index rows.
//
// The boot entries of an image not identified yet are read through `ops`.
// Runs on the calling thread and waits there: the helper processes are
// killed when that thread ends.
BootOutcome run_virtual_machine(const KestrumDB& db, const ItemRow& item,
                                const std::vector<PartRow>& parts, const BootOptions& options,
                                const CancelToken& stop, const FileOps& ops,
                                const MachineTools& tools = {});

// run_virtual_machine for the item `item_id` of `db` and its parts. Throws
// "Kestrum item not found: {id}" (not_found) when there is no such item,
// else as run_virtual_machine.
BootOutcome boot_stored_item(const KestrumDB& db, std::int64_t item_id, const BootOptions& options,
                             const CancelToken& stop, const FileOps& ops);

}  // namespace kestrum
