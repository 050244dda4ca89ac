// The media commands: registering sticks by file-system UUID, copying images
// onto them, scanning what they hold, and where an item has been copied.
// Names from a medium are shown escaped as `list` escapes its cells, so that
// a file name cannot act on the terminal or pass for another line.
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/rules.h"
#include "cli/commands.h"
#include "cli/item_json.h"
#include "engine/kestrum_archive.h"

namespace kestrum::cli {
namespace {

// Each setup function binds operands to a CLI11 command and returns a lambda that does the work
// once parsing has filled them in. The operands live in shared_ptrs that the lambda copies,
// because the parser keeps references to them after the setup call has returned. A run opens the
// archive in the mode it needs and leaves probing, copying and scanning to the engine; the code
// here chooses items, prints lines and turns outcomes into exit statuses. sync and scan both find
// their medium through mounted_medium, which yields the registered record together with its
// current mount.
struct SyncChoice {
  std::string name;
  std::vector<std::string> ids;
  std::optional<std::string> category;
  bool all = false;
  std::string dir;
};

// Explicit ids come first, in the order given, then the items matched by --category or --all in
// list order. Duplicates are kept: ids 7 and 2 with a category holding 2 and 9 give 7, 2, and then
// 2 and 9 again from the list.
std::vector<ItemRow> chosen_items(const KestrumArchive& archive, const SyncChoice& choice) {
  std::vector<ItemRow> items;
  // A choice that names nothing is a usage error, so a forgotten operand is not taken for an empty
  // sync that succeeded.
  if (choice.ids.empty() && !choice.category && !choice.all)
    throw UsageError("media sync needs item ids, --category or --all");
  for (const std::string& text : choice.ids) {
    const std::int64_t id = parse_item_id(text);
    std::optional<ItemRow> item = archive.get_item(id);
    // One unknown id ends the whole command before anything is copied, because the choice is
    // complete before sync_to_medium is called.
    if (!item)
      throw item_not_found(id);
    items.push_back(std::move(*item));
  }
  // The list only supplies ids and categories; the full row is fetched for each match. An item
  // that is gone by the time of that lookup is skipped, whereas an explicit id would raise an
  // error. With both options given, --all wins and the category is not compared.
  if (choice.category || choice.all)
    for (const ListRow& row : archive.list_items())
      if (choice.all || row.category == choice.category)
        if (std::optional<ItemRow> item = archive.get_item(row.id))
          items.push_back(std::move(*item));
  return items;
}

Action add_action(CLI::App& command) {
  auto mount_point = std::make_shared<std::string>();
  auto name = std::make_shared<std::string>();
  command.add_option("MOUNTPOINT", *mount_point, "Where the medium is mounted")->required();
  command.add_option("--name", *name, "The name to know it by (default: its label)");
  return [mount_point, name](const Invocation& run) {
    const KestrumArchive archive = run.open_archive(ArchiveUse::existing);
    MountedMedium mounted = probe_medium(*mount_point);
    MediumRecord medium = mounted.identity;
    // An empty --name counts as not given, so the label is used for it too. The result is checked
    // before add_medium, so no nameless medium is registered from here.
    medium.name = name->empty() ? medium.label : *name;
    if (medium.name.empty())
      throw KestrumError("The medium has no label: give it a name with --name");
    // Registering counts as the first sighting, so both times start out equal.
    medium.added_at = medium.seen_at = utc_now();
    archive.add_medium(medium);
    run.out << "Registered " << medium.name << " (" << medium.fs_type << ", UUID " << medium.uuid
            << ")\n";
    return EXIT_OK;
  };
}

Action list_action(CLI::App&) {
  return [](const Invocation& run) {
    const KestrumArchive archive = run.open_archive(ArchiveUse::read_only);
    for (const MediumRecord& medium : archive.media())
      run.out << medium_line(medium, archive.placement_count(medium.id)) << '\n';
    return EXIT_OK;
  };
}

Action remove_action(CLI::App& command) {
  auto name = std::make_shared<std::string>();
  command.add_option("NAME", *name, "The medium's name")->required();
  return [name](const Invocation& run) {
    const KestrumArchive archive = run.open_archive(ArchiveUse::existing);
    // The engine answers false when it has no such name, and that becomes an error instead of a
    // silent success.
    if (!archive.remove_medium(*name))
      throw KestrumError("No medium named " + *name);
    run.out << "Forgot " << *name << '\n';
    return EXIT_OK;
  };
}

Action sync_action(CLI::App& command) {
  auto choice = std::make_shared<SyncChoice>();
  command.add_option("NAME", choice->name, "The medium's name")->required();
  command.add_option("ID", choice->ids, "The items to copy");
  command.add_option("--category", choice->category, "Copy every item of this category");
  command.add_flag("--all", choice->all, "Copy every item");
  command.add_option("--dir", choice->dir, "The folder on the medium (default: its top folder)");
  return [choice](const Invocation& run) {
    const KestrumArchive engine = run.open_archive(ArchiveUse::existing);
    // Items are settled before the medium is looked up, so a wrong id is reported even when the
    // medium is not mounted.
    const std::vector<ItemRow> items = chosen_items(engine, *choice);
    const auto [medium, mounted] = engine.mounted_medium(choice->name);
    // Each line is flushed as it arrives, so that a long copy shows its results while it is still
    // running. A false return gives EXIT_FAILED even though the call itself came back normally.
    const bool verified = engine.sync_to_medium(
        medium, mounted, choice->dir, items,
        [&run](const std::string& line) { run.out << escape_cell(line) << '\n'
                                                  << std::flush; },
        run.stop);
    return verified ? EXIT_OK : EXIT_FAILED;
  };
}

Action scan_action(CLI::App& command) {
  auto name = std::make_shared<std::string>();
  command.add_option("NAME", *name, "The medium's name")->required();
  return [name](const Invocation& run) {
    const KestrumArchive engine = run.open_archive(ArchiveUse::existing);
    const auto [medium, mounted] = engine.mounted_medium(*name);
    const ScanResult scan = engine.scan_medium(medium, mounted, run.stop);
    // The lines are printed only after the scan has returned, unlike those of sync. The damaged
    // flag alone decides the exit status, whatever else the lines report.
    for (const std::string& line : scan.lines)
      run.out << escape_cell(line) << '\n';
    return scan.damaged ? EXIT_FAILED : EXIT_OK;
  };
}

}  // namespace

Action setup_media_command(CLI::App& command) {
  // The usage message below repeats these names by hand, so a new row needs a change there as
  // well.
  const std::vector<CommandRegistration> table = {
      {"add", "Register the medium mounted at MOUNTPOINT by its file-system UUID", add_action},
      {"list", "List the registered media", list_action},
      {"remove", "Forget a medium; its files are not touched", remove_action},
      {"sync", "Copy images onto a mounted medium and read each copy back", sync_action},
      {"scan", "Check every .iso on a mounted medium against the archive", scan_action},
  };
  return setup_subcommands(command, table,
                           "media needs a subcommand: add, list, remove, sync or scan");
}

Action setup_where_command(CLI::App& command) {
  auto id_text = std::make_shared<std::string>();
  command.add_option("ID", *id_text, "The item's id, as `kestrum list` shows it")->required();
  return [id_text](const Invocation& run) {
    const std::int64_t id = parse_item_id(*id_text);
    const KestrumArchive archive = run.open_archive(ArchiveUse::read_only);
    // This check keeps an unknown id apart from an item that has no copies: the first is an error,
    // the second prints a line and still returns EXIT_OK.
    if (!archive.get_item(id))
      throw item_not_found(id);
    const std::vector<PlacementRecord> placements = archive.placements_of(id);
    if (placements.empty())
      run.out << "Not on any medium\n";
    for (const PlacementRecord& placement : placements)
      run.out << escape_cell(placement.medium_name) << ": " << escape_cell(placement.path)
              << " (verified " << placement.verified_at << ", " << placement.result << ")\n";
    return EXIT_OK;
  };
}

}  // namespace kestrum::cli
