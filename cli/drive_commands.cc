// The drive commands: listing the drives an image may be written to, and
// writing an item onto one.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "archive/errors.h"
#include "cli/commands.h"
#include "cli/terminal_progress.h"
#include "engine/kestrum_engine.h"

namespace kestrum::cli {
namespace {

std::shared_ptr<DriveSystem> drive_system(const Invocation& run) {
  return run.drives.drives ? run.drives.drives() : KestrumEngine::system_drives();
}

// Asks the question on the terminal; true for "y" or "yes" in any case.
bool confirmed_on_terminal(const Invocation& run, const Drive& drive, const std::string& name) {
  std::istream& in = run.drives.in ? *run.drives.in : std::cin;
  run.err << KestrumEngine::drive_description(drive) << '\n'
          << KestrumEngine::write_question(drive, name) << ' ' << std::flush;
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
    for (const DriveChoice& choice : KestrumEngine::list_drives(*drive_system(run), run.root())) {
      if (!choice.refusal)
        run.out << KestrumEngine::drive_line(choice.drive) << '\n';
      else if (*all)
        run.out << KestrumEngine::drive_line(choice.drive, choice.refusal) << '\n';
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
    const KestrumEngine engine = run.open_archive(ArchiveUse::existing);
    const std::shared_ptr<DriveSystem> drives = drive_system(run);
    const WritePlan plan = engine.plan_drive_write(*drives, id, *device);
    if (const auto warning = engine.write_warning(plan))
      run.err << *warning << '\n' << std::flush;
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
      result = engine.write_to_drive(*drives, plan, progress.reporter(), run.stop);
    }
    run.out << result.line << '\n';
    return result.passed ? EXIT_OK : EXIT_FAILED;
  };
}

}  // namespace kestrum::cli
