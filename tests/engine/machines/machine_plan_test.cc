/*
 * Checks which firmware is chosen for an image's boot entries, and which words QEMU and nbdkit are
 * given on their command lines. The argument tests fill a MachinePlan by hand, turn it into a list
 * of words and look up the value behind an option. They compare words only and start no machine.
 */
#include "engine/machines/machine_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/errors.h"

namespace kestrum {
namespace {

// The value given after `option` (the first time), or "" when there is none.
std::string after(const std::vector<std::string>& words, const std::string& option, int nth = 0) {
  // `nth` counts down only at a match: with 2, the first two matches bring it to 0 and the third
  // returns its value. The bound `i + 1` keeps an option that is the last word from reading past
  // the end.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == option && nth-- == 0)
      return words[i + 1];
  }
  return "";
}

TEST(MachinePlanTest, TheFirmwareFollowsTheBootEntries) {
  struct Case {
    FirmwareChoice choice;
    BootEntries entries;
    const char* chosen;  // or the refusal
  };
  // An explicit choice is refused when the image lacks that entry, not swapped for the other;
  // `automatic` takes UEFI when both are there.
  const Case cases[] = {
      {FirmwareChoice::automatic, {true, true}, "uefi"},
      {FirmwareChoice::automatic, {false, true}, "uefi"},
      {FirmwareChoice::automatic, {true, false}, "bios"},
      {FirmwareChoice::bios, {true, true}, "bios"},
      {FirmwareChoice::uefi, {true, true}, "uefi"},
      {FirmwareChoice::uefi, {true, false}, "a.iso has no UEFI boot entry"},
      {FirmwareChoice::bios, {false, true}, "a.iso has no BIOS boot entry"},
      {FirmwareChoice::automatic, {false, false}, "a.iso has no boot record"},
      {FirmwareChoice::bios, {false, false}, "a.iso has no boot record"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = firmware_key(choose_firmware(c.choice, c.entries, "a.iso"));
    } catch (const KestrumError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.chosen) << static_cast<int>(c.choice) << c.entries.bios << c.entries.uefi;
  }
}

TEST(MachinePlanTest, AWholeImageIsAReadOnlyCdromNamedAsAFileWithCommasDoubled) {
  MachinePlan plan;
  plan.name = "a,b.iso";
  plan.image_file = "/x/nbd:odd,name.iso";
  plan.memory_mib = 512;
  plan.headless = true;
  plan.serial_path = "/s,1";
  const std::vector<std::string> words = qemu_arguments(plan);
  EXPECT_EQ(after(words, "-name"), "a,,b.iso");
  EXPECT_EQ(after(words, "-machine"), "q35,accel=tcg,smm=off");
  EXPECT_EQ(after(words, "-m"), "512");
  // QEMU splits option values at commas and reads a doubled comma as one. Naming the file driver
  // keeps the path from being read as a protocol such as nbd:.
  EXPECT_EQ(after(words, "-drive"),
            "if=none,id=image,media=cdrom,readonly=on,format=raw,"
            "file.driver=file,file.filename=/x/nbd:odd,,name.iso");
  EXPECT_EQ(after(words, "-device"), "ide-cd,drive=image,bootindex=0");
  EXPECT_EQ(after(words, "-chardev"), "file,id=serial,path=/s,,1");
  EXPECT_EQ(after(words, "-display"), "none");
  EXPECT_EQ(after(words, "-nic"), "none");
  EXPECT_EQ(std::count(words.begin(), words.end(), "-drive"), 1);
  EXPECT_EQ(after(words, "-cpu"), "");
}

TEST(MachinePlanTest, ASplitImageComesFromTheSocketAndUefiMapsTheFirmwareAndItsCopy) {
  MachinePlan plan;
  plan.firmware = Firmware::uefi;
  plan.kvm = true;
  plan.nbd_socket = "/run/k/nbd.sock";
  plan.uefi = UefiFirmware{"/fw/code.fd", "/fw/vars.fd", true};
  plan.vars_copy = "/run/k/vars.fd";
  const std::vector<std::string> words = qemu_arguments(plan);
  EXPECT_EQ(after(words, "-machine"), "q35,accel=kvm,smm=on");
  EXPECT_EQ(after(words, "-cpu"), "host");
  EXPECT_EQ(after(words, "-drive", 0), "if=pflash,format=raw,unit=0,readonly=on,file=/fw/code.fd");
  // The writable unit is the plan's copy, so the guest's changes to its variables stay out of the
  // template.
  EXPECT_EQ(after(words, "-drive", 1), "if=pflash,format=raw,unit=1,file=/run/k/vars.fd");
  EXPECT_EQ(after(words, "-drive", 2),
            "if=none,id=image,media=cdrom,readonly=on,format=raw,file.driver=nbd,"
            "file.server.type=unix,file.server.path=/run/k/nbd.sock");
  EXPECT_EQ(after(words, "-global"), "driver=cfi.pflash01,property=secure,value=on");
  // A window of its own, and no serial file unless asked.
  EXPECT_EQ(after(words, "-display"), "");
  EXPECT_EQ(after(words, "-chardev"), "");

  // nbdkit splits a parameter at its first equals sign, so the `file=` before /a/p=1 keeps that
  // path whole. The parts must keep their order, as the split plugin joins them in the order
  // given.
  EXPECT_EQ(nbdkit_arguments("/run/k/nbd.sock", "/run/k/pid", {"/a/p=1", "/a/p2"}),
            (std::vector<std::string>{"--foreground", "--exit-with-parent", "--readonly", "--unix",
                                      "/run/k/nbd.sock", "--pidfile", "/run/k/pid", "split",
                                      "file=/a/p=1", "file=/a/p2"}));
}

}  // namespace
}  // namespace kestrum
