#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrum {

// The UEFI firmware of a virtual machine as a QEMU firmware descriptor
// describes it: the code to map read-only and the template of its variable
// store, both raw flash images.
struct UefiFirmware {
  std::string code;
  std::string vars_template;
  bool requires_smm = false;  // the machine must have SMM, and the flash be secure
};

// Where QEMU's firmware descriptors live, the one that wins first: files of
// the same name in an earlier folder hide those of later ones.
inline const std::vector<std::string> FIRMWARE_DESCRIPTOR_FOLDERS = {"/etc/qemu/firmware",
                                                                     "/usr/share/qemu/firmware"};

// The UEFI firmware for an x86_64 machine of type pc-q35 that starts an image
// without signed boot loaders: of the descriptors (*.json) in `folders`, taken
// in the order of their file names as QEMU takes them, the first with a UEFI
// interface on flash, for x86_64 and a q35 machine, without Secure Boot keys
// enrolled, whose files exist; one without Secure Boot is preferred. nullopt
// when there is none. A descriptor that cannot be read or parsed is passed
// over. Never throws. Any thread.
std::optional<UefiFirmware> find_uefi_firmware(
    const std::vector<std::string>& folders = FIRMWARE_DESCRIPTOR_FOLDERS);

}  // namespace kestrum
