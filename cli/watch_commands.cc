// The watch commands: following a publisher's release folder, checking it
// for new, changed and gone images, and fetching what is new.
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "archive/errors.h"
#include "cli/commands.h"
#include "cli/item_json.h"
#include "engine/kestrum_archive.h"

namespace kestrum::cli {
namespace {

// Turns the text of watch commands into checked numbers, hands them to the engine and prints the
// answers. Watch ids must be whole decimal numbers of at least 1, so "12x", "0" and an empty text
// are all refused. Operands are parsed before the archive is opened, so a typing mistake is
// reported without touching it. add and check also pass on the stop request.
std::int64_t parse_watch_id(const std::string& text) {
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || id < 1)
    throw UsageError("not a watch id: " + text);
  return id;
}

Action add_action(CLI::App& command) {
  auto url = std::make_shared<std::string>();
  // url is a plain text, but keep is an optional inside the shared_ptr, so that an option left out
  // can be told from one that was given.
  auto keep = std::make_shared<std::optional<std::string>>();
  command.add_option("URL", *url, "A release folder (ending in /) or an image URL in one")
      ->required();
  command.add_option("--keep", *keep, "How many of the watch's items are kept (default: all)")
      ->type_name("N");
  return [url, keep](const Invocation& run) {
    std::optional<std::int64_t> count;
    if (*keep) {
      std::int64_t value = 0;
      const std::string& text = **keep;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // from_chars stops at the first character it cannot use without calling that an error, so
      // "3.5" is caught by the end check. A number too large for 64 bits is caught by the error
      // code, and "0" by the last test.
      if (error != std::errc() || end != text.data() + text.size() || value < 1)
        throw UsageError("--keep must be a whole number of at least 1: " + text);
      // Without --keep the count stays empty, which the engine receives in place of a number.
      count = value;
    }
    const KestrumArchive engine = run.open_archive(ArchiveUse::existing);
    run.out << engine.add_watch(*url, count, run.stop) << '\n';
    return EXIT_OK;
  };
}

Action list_action(CLI::App&) {
  return [](const Invocation& run) {
    const KestrumArchive engine = run.open_archive(ArchiveUse::read_only);
    for (const WatchRecord& watch : engine.watches())
      run.out << escape_cell(watch_line(watch)) << '\n';
    return EXIT_OK;
  };
}

Action remove_action(CLI::App& command) {
  auto id = std::make_shared<std::string>();
  command.add_option("ID", *id, "The watch's id, as `kestrum watch list` shows it")->required();
  return [id](const Invocation& run) {
    const std::int64_t watch_id = parse_watch_id(*id);
    const KestrumArchive engine = run.open_archive(ArchiveUse::existing);
    // No result is tested here, so the line below is printed whenever the call returns without
    // throwing.
    engine.remove_watch(watch_id);
    run.out << "Removed watch " << watch_id << '\n';
    return EXIT_OK;
  };
}

Action check_action(CLI::App& command) {
  auto ids = std::make_shared<std::vector<std::string>>();
  auto fetch = std::make_shared<bool>(false);
  command.add_option("ID", *ids, "The watches to check (default: all)");
  command.add_flag("--fetch", *fetch,
                   "Download each new image, then keep the last N items of its watch");
  return [ids, fetch](const Invocation& run) {
    WatchChoice choice;
    // Every id is parsed before the first folder is checked, so one bad id stops the command with
    // nothing done. Order and repeats are passed on as typed, and an empty list stands for all
    // watches.
    for (const std::string& text : *ids)
      choice.ids.push_back(parse_watch_id(text));
    choice.fetch = *fetch;
    const KestrumArchive engine = run.open_archive(ArchiveUse::existing);
    // Lines are flushed one by one, so results show while later folders are still being checked.
    // The returned flag covers the whole run and alone decides the exit status.
    const bool clean = engine.check_watches(
        choice,
        [&run](const WatchLine& line) { run.out << escape_cell(line.text) << '\n'
                                                << std::flush; },
        {}, run.stop);
    return clean ? EXIT_OK : EXIT_FAILED;
  };
}

}  // namespace

Action setup_watch_command(CLI::App& command) {
  // Each row pairs a name and its help text with the function that sets the subcommand up. The
  // usage message lists the names separately and has to be kept in step.
  const std::vector<CommandRegistration> table = {
      {"add", "Watch a publisher's release folder for new images and print the watch's id",
       add_action},
      {"list", "List the watches", list_action},
      {"remove", "Forget a watch; its items stay", remove_action},
      {"check", "Print what is new, current, changed or gone at each watched folder", check_action},
  };
  return setup_subcommands(command, table, "watch needs a subcommand: add, list, remove or check");
}

}  // namespace kestrum::cli
