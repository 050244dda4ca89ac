// The drive commands: listing the drives an image may be written to,
// writing an item onto one or several, and saying which image a drive holds.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "cli/commands.h"
#include "cli/drives_progress.h"
#include "cli/terminal_progress.h"
#include "engine/kestrum_archive.h"

namespace kestrum::cli {
namespace {

bool progress_shown(const Invocation& run) {
  // A value set in run.drives.progress wins; otherwise standard error decides, since that is where
  // progress is drawn.
  return run.drives.progress.value_or(::isatty(STDERR_FILENO) == 1);
}

// Asks the question on the terminal, after naming every drive; true for "y"
// or "yes" in any case.
bool confirmed_on_terminal(const Invocation& run, const std::vector<WritePlan>& plans) {
  std::istream& in = run.drives.in ? *run.drives.in : std::cin;
  std::vector<Drive> drives;
  for (const WritePlan& plan : plans) {
    run.err << drive_description(plan.drive) << '\n';
    drives.push_back(plan.drive);
  }
  // Needs at least one plan, because front() supplies the item's name; all plans of one command
  // are for the same item.
  run.err << write_question(drives, plans.front().item.name) << ' ' << std::flush;
  std::string answer;
  // End of input without an answer counts as a no.
  if (!std::getline(in, answer))
    return false;
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a non-ASCII
  // answer can contain.
  for (char& c : answer)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

// Writes to several drives at once: a line each, in the order given; a
// drive that failed says why on the error stream.
int write_to_several(const Invocation& run, const KestrumArchive& engine,
                     const std::vector<WritePlan>& plans) {
  std::vector<std::string> devices;
  for (const WritePlan& plan : plans)
    devices.push_back(plan.drive.device);
  std::vector<DriveWriteOutcome> outcomes;
  {
    // The reporter refers to `progress`, so the display has to live until write_to_drives has
    // returned.
    DrivesTerminalProgress progress(run.err, progress_shown(run), devices);
    outcomes = engine.write_to_drives(plans, progress.reporter(), run.stop);
  }
  // One drive that failed or did not pass is enough to fail the command: with results passed, not
  // passed, passed the status is EXIT_FAILED.
  bool passed = true;
  bool cancelled = false;
  for (const DriveWriteOutcome& outcome : outcomes) {
    if (outcome.result) {
      run.out << outcome.result->line << '\n';
      passed = passed && outcome.result->passed;
      continue;
    }
    passed = false;
    // The failure is stored as an exception pointer, so it is rethrown here to tell a cancellation
    // from an error that needs a message.
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const KestrumCancelled&) {
      cancelled = true;
    } catch (const std::exception& error) {
      run.err << "kestrum: " << error.what() << '\n';
    }
  }
  run.out << std::flush;
  // Thrown only after the loop, so that the results of the drives that did finish are printed
  // first. A cancellation takes precedence over EXIT_FAILED.
  if (cancelled)
    throw PartialImageCancelled();
  return passed ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

Action setup_drives_command(CLI::App& command) {
  auto all = std::make_shared<bool>(false);
  command.add_flag("--all", *all, "Also list the drives that are refused, each with why");
  CLI::App* check = command.add_subcommand(
      "check", "Say which archived image a drive holds, reading it only, mounted or not");
  auto device = std::make_shared<std::string>();
  check->add_option("DEVICE", *device, "The drive to read, as `kestrum drives --all` shows it")
      ->required();
  // `check` is a plain pointer to a subcommand that `command` owns, so the action may only run
  // while `command` exists.
  return [all, check, device](const Invocation& run) {
    if (check->parsed()) {
      const KestrumArchive engine = run.open_archive(ArchiveUse::existing);
      DriveCheckResult result;
      {
        TerminalProgress progress(run.err, progress_shown(run));
        result = engine.check_drive(*device, progress.reporter(), run.stop);
      }
      run.out << result.line << '\n';
      // Finding no archived image on the drive is reported as a failure status, though the line is
      // printed either way.
      return result.item_id ? EXIT_OK : EXIT_FAILED;
    }
    // Listed without opening an archive, so that it works where none is yet.
    for (const DriveChoice& choice : list_drives(run.drives.drives, run.root())) {
      if (!choice.refusal)
        run.out << drive_line(choice.drive) << '\n';
      else if (*all)
        run.out << drive_line(choice.drive, choice.refusal) << '\n';
    }
    return EXIT_OK;
  };
}

Action setup_write_command(CLI::App& command) {
  auto id_text = std::make_shared<std::string>();
  auto devices = std::make_shared<std::vector<std::string>>();
  auto yes = std::make_shared<bool>(false);
  command.add_option("ID", *id_text, "The item's id, as `kestrum list` shows it")->required();
  command
      .add_option("DEVICE", *devices,
                  "The drives to write to, as `kestrum drives` shows them; several are written "
                  "at once from one read")
      ->required();
  command.add_flag("--yes", *yes, "Confirm that all data on the drives may be lost, for scripts");
  return [id_text, devices, yes](const Invocation& run) {
    // Parsed before the archive is opened, so a malformed id is refused without touching it.
    const std::int64_t id = parse_item_id(*id_text);
    const KestrumArchive engine = run.open_archive(ArchiveUse::existing);
    // Every drive is planned, and may refuse, before anything is asked.
    std::vector<WritePlan> plans;
    for (const std::string& device : *devices) {
      WritePlan plan = engine.plan_drive_write(id, device);
      for (const WritePlan& planned : plans) {
        // Compares drive numbers and not the typed text, so two different names that lead to the
        // same drive are caught as well.
        if (planned.drive.number == plan.drive.number)
          throw KestrumError("Drive named twice: " + device);
      }
      plans.push_back(std::move(plan));
    }
    if (const auto warning = engine.write_warning(plans.front()))
      run.err << *warning << '\n' << std::flush;
    // Standard input is tested here, not standard error as for progress, because the answer is
    // read from it.
    const bool terminal = run.drives.terminal.value_or(::isatty(STDIN_FILENO) == 1);
    if (!*yes) {
      if (!terminal)
        throw KestrumError(
            "Writing to a drive needs confirmation: answer on a terminal or give --yes");
      // Nothing has been written at this point; any answer other than yes leaves by this
      // exception.
      if (!confirmed_on_terminal(run, plans))
        throw KestrumCancelled();
    }
    if (plans.size() > 1)
      return write_to_several(run, engine, plans);
    DriveWriteResult result;
    {
      TerminalProgress progress(run.err, progress_shown(run));
      result = engine.write_to_drive(plans.front(), progress.reporter(), run.stop);
    }
    run.out << result.line << '\n';
    return result.passed ? EXIT_OK : EXIT_FAILED;
  };
}

}  // namespace kestrum::cli
