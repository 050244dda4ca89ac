#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_records.h"
#include "engine/machines/boot_entries.h"
#include "engine/machines/firmware.h"

namespace kestrum {

enum class Firmware { bios, uefi };

// "bios" or "uefi", as the index records it.
std::string firmware_key(Firmware firmware);
// "BIOS" or "UEFI", as texts show it.
std::string firmware_title(Firmware firmware);

// The firmware to start `name` with: `automatic` takes UEFI when the image
// has a UEFI entry, else BIOS. Throws KestrumError("{name} has no boot
// record") when it has neither, and "{name} has no UEFI boot entry" or
// "{name} has no BIOS boot entry" for a firmware asked for that it has no
// entry for. Any thread.
Firmware choose_firmware(FirmwareChoice choice, const BootEntries& entries,
                         const std::string& name);

// Everything QEMU is told about one machine.
struct MachinePlan {
  std::string name;  // the window's title
  Firmware firmware = Firmware::bios;
  bool kvm = false;
  std::int64_t memory_mib = 2048;
  bool headless = false;
  std::optional<std::string> serial_path;
  // The image: a file, or for a split item the Unix socket of the NBD
  // server that joins its parts.
  std::string image_file;
  std::string nbd_socket;
  // For UEFI: the firmware and the private copy of its variable store.
  std::optional<UefiFirmware> uefi;
  std::string vars_copy;
};

// QEMU's arguments for `plan` (after the program): a q35 machine with the
// image as its only drive, a read-only CD-ROM that it starts from, nothing it
// could write but the variable store copy and the serial file. Any thread.
std::vector<std::string> qemu_arguments(const MachinePlan& plan);

// nbdkit's arguments to serve `parts` joined, read-only, on the Unix socket
// `socket`, writing its pid to `pid_file` once it listens, in the foreground
// and ending with its parent. Any thread.
std::vector<std::string> nbdkit_arguments(const std::string& socket, const std::string& pid_file,
                                          const std::vector<std::string>& parts);

}  // namespace kestrum
