// `kestrum boot`: starting an item in a throw-away virtual machine.
#include <memory>
#include <string>

#include "cli/commands.h"
#include "engine/kestrum_archive.h"

namespace kestrum::cli {

// Declares the operands of an item boot and returns the action that parses the id, opens an
// existing archive and hands the item to boot_item. CLI11 fills the variables only after this
// function has returned, so they live in shared pointers that the action holds as well. The action
// changes a copy of the options and leaves the parsed ones as they were. An empty serial text
// leaves serial_path at its default. The notice callback refers to `run`, so it must not be called
// once the action has returned.
Action setup_boot_command(CLI::App& command) {
  auto id_text = std::make_shared<std::string>();
  auto firmware = std::make_shared<std::string>("auto");
  auto options = std::make_shared<BootOptions>();
  auto serial = std::make_shared<std::string>();
  command.add_option("ID", *id_text, "The item's id, as `kestrum list` shows it")->required();
  command
      .add_option("--firmware", *firmware,
                  "auto (UEFI when the image has a UEFI boot entry, else BIOS), bios or uefi")
      ->check(CLI::IsMember({"auto", "bios", "uefi"}))
      ->type_name("auto|bios|uefi");
  command.add_option("--memory", options->memory_mib, "The machine's memory (default 2048)")
      ->check(CLI::PositiveNumber)
      ->type_name("MIB");
  command.add_flag("--headless", options->headless, "Open no window");
  command.add_option("--serial", *serial, "Write the machine's first serial port into FILE")
      ->type_name("FILE");
  return [id_text, firmware, options, serial](const Invocation& run) {
    const std::int64_t id = parse_item_id(*id_text);
    BootOptions chosen = *options;
    chosen.firmware = *firmware == "bios"   ? FirmwareChoice::bios
                      : *firmware == "uefi" ? FirmwareChoice::uefi
                                            : FirmwareChoice::automatic;
    if (!serial->empty())
      chosen.serial_path = *serial;
    chosen.notice = [&run](const BootNotice& notice) {
      run.err << notice.text << '\n' << std::flush;
    };
    run.open_archive(ArchiveUse::existing).boot_item(id, chosen, run.stop);
    return EXIT_OK;
  };
}

}  // namespace kestrum::cli
