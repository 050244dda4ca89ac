// The drive commands: listing the drives an image may be written to, and
// writing an item onto one.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "archive/errors.h"
#include "cli/commands.h"
#include "cli/terminal_progress.h"
#include "engine/drives/drive_rules.h"
#include "engine/drives/drive_system.h"
#include "engine/drives/drive_text.h"
#include "engine/drives/drive_writer.h"
#include "engine/drives/system_state.h"

namespace kestrum::cli {
namespace {

std::unique_ptr<DriveSystem> drive_system(const Invocation& run) {
  return run.drives.drives ? run.drives.drives() : make_drive_system();
}

// Asks the question on the terminal; true for "y" or "yes" in any case.
bool confirmed_on_terminal(const Invocation& run, const Drive& drive, const std::string& name) {
  std::istream& in = run.drives.in ? *run.drives.in : std::cin;
  run.err << drive_description(drive) << '\n' << write_question(drive, name) << ' ' << std::flush;
  std::string answer;
  if (!std::getline(in, answer))
    return false;
  for (char& c : answer)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

}  // namespace

Action setup_drives_command(CLI::App& command) {
  auto all = std::make_shared<bool>(false);
  command.add_flag("--all", *all, "Also list the drives that are refused, each with why");
  return [all](const Invocation& run) {
    const SystemState state = read_system_state(run.root());
    for (const Drive& drive : drive_system(run)->list()) {
      const auto refusal = drive_refusal(drive, state);
      if (!refusal)
        run.out << drive_line(drive) << '\n';
      else if (*all)
        run.out << drive_line(drive, refusal) << '\n';
    }
    return EXIT_OK;
  };
}

Action setup_write_command(CLI::App& command) {
  auto id_text = std::make_shared<std::string>();
  auto device = std::make_shared<std::string>();
  auto yes = std::make_shared<bool>(false);
  command.add_option("ID", *id_text, "The item's id, as `kestrum list` shows it")->required();
  command.add_option("DEVICE", *device, "The drive to write to, as `kestrum drives` shows it")
      ->required();
  command.add_flag("--yes", *yes, "Confirm that all data on the drive may be lost, for scripts");
  return [id_text, device, yes](const Invocation& run) {
    const std::int64_t id = parse_item_id(*id_text);
    const ArchivePieces archive = run.open_pieces(ArchiveUse::existing);
    const std::unique_ptr<DriveSystem> drives = drive_system(run);
    const WritePlan plan =
        plan_drive_write(*archive.db, *drives, read_system_state(run.root()), id, *device);
    const bool terminal = run.drives.terminal.value_or(::isatty(STDIN_FILENO) == 1);
    if (!*yes) {
      if (!terminal)
        throw KestrumError(
            "Writing to a drive needs confirmation: answer on a terminal or give --yes");
      if (!confirmed_on_terminal(run, plan.drive, plan.item.name))
        throw KestrumCancelled();
    }
    DriveWriteResult result;
    {
      TerminalProgress progress(run.err,
                                run.drives.progress.value_or(::isatty(STDERR_FILENO) == 1));
      result = write_to_drive(*archive.db, *drives, plan, progress.reporter(), run.stop);
    }
    run.out << result.line << '\n';
    return result.passed ? EXIT_OK : EXIT_FAILED;
  };
}

}  // namespace kestrum::cli
