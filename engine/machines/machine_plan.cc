/*
 * Turns decisions about a virtual machine into command lines for QEMU and nbdkit, without starting
 * anything. choose_firmware() settles BIOS or UEFI from the image's boot entries; the argument
 * builders then translate a filled-in plan, or a list of parts, word by word. The words go to the
 * program as separate arguments with no shell between, so the one escaping done is for QEMU's own
 * comma lists.
 */
#include "engine/machines/machine_plan.h"

#include "archive/errors.h"

namespace kestrum {
namespace {

// A value inside one of QEMU's comma-separated option lists, where a comma
// is written twice.
std::string option_value(const std::string& text) {
  // A file named "a,b.iso" becomes "a,,b.iso"; a single comma would end the value and start a new
  // option.
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == ',')
      escaped += ',';
  }
  return escaped;
}

}  // namespace

std::string firmware_key(Firmware firmware) {
  return firmware == Firmware::uefi ? "uefi" : "bios";
}

std::string firmware_title(Firmware firmware) {
  return firmware == Firmware::uefi ? "UEFI" : "BIOS";
}

Firmware choose_firmware(FirmwareChoice choice, const BootEntries& entries,
                         const std::string& name) {
  // This comes before the switch so that an image with no entries gets the same message whatever
  // firmware was asked for.
  if (!entries.bios && !entries.uefi)
    throw KestrumError(name + " has no boot record");
  switch (choice) {
    case FirmwareChoice::uefi:
      if (!entries.uefi)
        throw KestrumError(name + " has no UEFI boot entry");
      return Firmware::uefi;
    case FirmwareChoice::bios:
      if (!entries.bios)
        throw KestrumError(name + " has no BIOS boot entry");
      return Firmware::bios;
    case FirmwareChoice::automatic:
      break;
  }
  // Reached for automatic alone, with at least one entry present, so BIOS here means that the
  // image has a BIOS entry.
  return entries.uefi ? Firmware::uefi : Firmware::bios;
}

std::vector<std::string> qemu_arguments(const MachinePlan& plan) {
  // The presence of plan.uefi, not plan.firmware, decides whether UEFI flash is set up; the caller
  // must keep the two in step.
  const bool smm = plan.uefi && plan.uefi->requires_smm;
  std::vector<std::string> arguments = {
      "-name",
      option_value(plan.name),
      "-machine",
      std::string("q35,accel=") + (plan.kvm ? "kvm" : "tcg") + (smm ? ",smm=on" : ",smm=off"),
      "-m",
      std::to_string(plan.memory_mib),
      // No disk and no network: the image is all the machine has.
      "-nic",
      "none",
  };
  // The host CPU model needs hardware acceleration, so under TCG QEMU's default model is left in
  // place.
  if (plan.kvm) {
    arguments.insert(arguments.end(), {"-cpu", "host"});
  }
  // Unit 0 holds the firmware code and unit 1 its variables. The second is writable, so it must be
  // the private copy and never the shared template.
  if (plan.uefi) {
    arguments.insert(
        arguments.end(),
        {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + option_value(plan.uefi->code),
         "-drive", "if=pflash,format=raw,unit=1,file=" + option_value(plan.vars_copy)});
    if (smm)
      arguments.insert(arguments.end(),
                       {"-global", "driver=cfi.pflash01,property=secure,value=on"});
  }
  // The file or socket is named as such, so that no "protocol:" in a path
  // is taken for one.
  const std::string image = plan.nbd_socket.empty()
                                ? "file.driver=file,file.filename=" + option_value(plan.image_file)
                                : "file.driver=nbd,file.server.type=unix,file.server.path=" +
                                      option_value(plan.nbd_socket);
  // if=none keeps QEMU from attaching the drive by itself; the ide-cd device picks it up through
  // the id "image".
  arguments.insert(arguments.end(),
                   {"-drive", "if=none,id=image,media=cdrom,readonly=on,format=raw," + image,
                    "-device", "ide-cd,drive=image,bootindex=0"});
  if (plan.serial_path)
    arguments.insert(arguments.end(),
                     {"-chardev", "file,id=serial,path=" + option_value(*plan.serial_path),
                      "-serial", "chardev:serial"});
  if (plan.headless)
    arguments.insert(arguments.end(), {"-display", "none"});
  return arguments;
}

std::vector<std::string> nbdkit_arguments(const std::string& socket, const std::string& pid_file,
                                          const std::vector<std::string>& parts) {
  // Options come first, then the plugin name "split", then the plugin's own parameters. The order
  // of parts is the order in which their bytes are joined.
  std::vector<std::string> arguments = {
      "--foreground", "--exit-with-parent", "--readonly", "--unix",
      socket,         "--pidfile",          pid_file,     "split"};
  // file= always, so that a path with "=" in it is not taken for a key.
  for (const std::string& part : parts)
    arguments.push_back("file=" + part);
  return arguments;
}

}  // namespace kestrum
