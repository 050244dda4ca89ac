#pragma once

// Small bootable ISO images made with grub-mkrescue: their grub.cfg writes
// "started under bios" or "started under uefi" to the first serial port,
// then powers the machine off, or with `waits` writes "waiting" and waits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_files.h"

namespace quillfen_test {

enum class BootPlatforms { bios, uefi, both };

// Makes the image at `path` from a scratch folder `work` (created). Returns
// false, having added a test failure, when grub-mkrescue fails.
inline bool make_bootable_image(const std::string& path, const std::string& work,
                                BootPlatforms platforms, bool waits = false) {
  std::filesystem::create_directories(work + "/tree/boot/grub");
  write_file(work + "/tree/boot/grub/grub.cfg",
             "serial --unit=0 --speed=115200\n"
             "terminal_output serial\n"
             "if [ \"$grub_platform\" = \"efi\" ]; then echo \"started under uefi\"; "
             "else echo \"started under bios\"; fi\n" +
                 std::string(waits ? "echo waiting\nsleep 1000000\n" : "halt\n"));
  const std::string platform = platforms == BootPlatforms::bios   ? " -d /usr/lib/grub/i386-pc"
                               : platforms == BootPlatforms::uefi ? " -d /usr/lib/grub/x86_64-efi"
                                                                  : "";
  const std::string command = "grub-mkrescue" + platform + " -o '" + path + "' '" + work +
                              "/tree' --locales= --fonts= --themes= "
                              "--install-modules='normal echo serial terminal halt test sleep' "
                              ">'" +
                              work + "/log' 2>&1";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "grub-mkrescue failed: " << read_file(work + "/log");
    return false;
  }
  return true;
}

}  // namespace quillfen_test
