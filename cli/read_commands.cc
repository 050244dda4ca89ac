// The commands that work on an archive that already exists: list, show,
// verify and rebuild. None of them creates an archive.

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "archive/errors.h"
#include "cli/commands.h"
#include "cli/item_json.h"
#include "cli/manage_commands.h"
#include "engine/kestrum_archive.h"

namespace kestrum::cli {
namespace {

// Reports on stored items, checks them and rebuilds their images, with the work left to the engine
// and the output shaped here. Setup functions bind operands held in shared_ptrs, and the lambdas
// they return read them after parsing. list has two forms, a JSON document written in pieces and a
// tab-separated table, and both apply the same SystemFilter. The commands that take an ID turn it
// into a number before they open the archive, so a malformed id is reported first. verify and
// identify also turn their findings into the exit status.
template <typename Cells>
void write_tab_separated(std::ostream& out, const Cells& cells) {
  bool first = true;
  for (const std::string& cell : cells) {
    // The tab goes in front of each cell but the first, so three cells give two tabs and none at
    // the end. An empty range writes just the newline.
    if (!first) {
      out << '\t';
    }
    out << escape_cell(cell);
    first = false;
  }
  out << '\n';
}

// Adds the required ID operand; the returned text is read by parse_item_id.
std::shared_ptr<std::string> add_item_operand(CLI::App& command) {
  auto id_text = std::make_shared<std::string>();
  command.add_option("ID", *id_text, "The item's id, as `kestrum list` shows it")->required();
  return id_text;
}

// Adds --json; the returned flag is set when it was given.
std::shared_ptr<bool> add_json_flag(CLI::App& command, const std::string& description) {
  auto json = std::make_shared<bool>(false);
  command.add_flag("--json", *json, description);
  return json;
}

// Works byte by byte on its own copy. The cast to unsigned char is needed because std::tolower is
// undefined for negative values, which a plain char can hold for bytes above 127.
std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The --os and --arch filters of list: an item passes when its system's id
// or name contains the --os text and its architecture is the --arch name,
// in any letter case; without either, every item passes.
struct SystemFilter {
  std::optional<std::string> os;
  std::optional<std::string> arch;

  bool any() const { return os || arch; }

  bool passes(const std::optional<IdentityRecord>& identity) const {
    if (!any())
      return true;
    // Once a filter is set, an item with no identity, or with one that names no system, is left
    // out, since there is nothing to compare.
    if (!identity || !identity->os)
      return false;
    // The item is rejected only when the id and the name both lack the text, so "BUNTU" finds
    // "ubuntu" in either. With --os and --arch both given, an item must satisfy both.
    if (os && lower(identity->os->id).find(lower(*os)) == std::string::npos &&
        lower(identity->os->name).find(lower(*os)) == std::string::npos)
      return false;
    // The architecture must match as a whole: "AMD64" passes for "amd64", but "amd" does not.
    return !arch || lower(identity->os->arch) == lower(*arch);
  }
};

// {"items": [...]} with every item as append_item_json writes it, in list
// order: the text of the whole document, written in large pieces without
// holding more than a page of items in memory.
void write_items_json(std::ostream& out, const KestrumArchive& archive,
                      const SystemFilter& filter) {
  constexpr std::size_t FLUSH_AT = 1 << 16;
  std::string text = "{\n  \"items\": [";
  // The text is below FLUSH_AT, 65536 bytes, whenever an item is added, so twice that size leaves
  // room for one more item of almost 64 KiB before the buffer has to grow.
  text.reserve(2 * FLUSH_AT);
  bool first = true;
  archive.for_each_listed_item([&](const ListedItem& listed) {
    if (!filter.passes(listed.identity))
      return;
    // The comma comes before each item but the first one written. The flag is therefore cleared
    // only after the filter has passed; clearing it for a skipped item would open the array with a
    // stray comma.
    text += first ? "\n    " : ",\n    ";
    first = false;
    append_item_json(text, listed, 2);
    if (text.size() >= FLUSH_AT) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      text.clear();
    }
  });
  // When nothing was written the array closes on its own line as "[]"; otherwise the bracket goes
  // on a new line after the last item. The final write sends whatever was left below the flush
  // mark.
  text += first ? "]\n}\n" : "\n  ]\n}\n";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

Action setup_list_command(CLI::App& command) {
  auto json = add_json_flag(command, "Write every column of every item, and its parts, as JSON");
  auto filter = std::make_shared<SystemFilter>();
  command.add_option("--os", filter->os, "Only items whose system's id or name contains SYSTEM")
      ->type_name("SYSTEM");
  command.add_option("--arch", filter->arch, "Only items whose system is for architecture NAME")
      ->type_name("NAME");
  return [json, filter](const Invocation& run) {
    const KestrumArchive archive = run.open_archive(ArchiveUse::existing);
    if (*json) {
      write_items_json(run.out, archive, *filter);
      return EXIT_OK;
    }
    // The table path needs identities only for filtering, so they are loaded, in one call, only
    // when a filter was given.
    const std::map<std::int64_t, IdentityRecord> identities =
        filter->any() ? archive.identities() : std::map<std::int64_t, IdentityRecord>{};
    // The headings are printed even when no row follows, so an empty result still has its first
    // line.
    write_tab_separated(run.out, LIST_HEADINGS);
    for (const ListRow& row : archive.list_items()) {
      if (filter->any()) {
        // An id without an entry is passed on as nullopt, which the filter rejects.
        const auto found = identities.find(row.id);
        if (!filter->passes(found == identities.end() ? std::nullopt
                                                      : std::optional(found->second)))
          continue;
      }
      write_tab_separated(run.out, list_cells(row));
    }
    return EXIT_OK;
  };
}

Action setup_show_command(CLI::App& command) {
  auto id_text = add_item_operand(command);
  auto json = add_json_flag(command, "Write every column of the item, and its parts, as JSON");
  return [id_text, json](const Invocation& run) {
    const std::int64_t id = parse_item_id(*id_text);
    const KestrumArchive archive = run.open_archive(ArchiveUse::existing);
    if (*json) {
      // Here the item and its parts come from one call. The text form below fetches the parts
      // separately, after it has made sure that the item exists.
      const std::optional<ListedItem> listed = archive.listed_item(id);
      if (!listed)
        throw item_not_found(id);
      run.out << item_json_text(*listed);
    } else {
      const std::optional<ItemRow> item = archive.get_item(id);
      if (!item)
        throw item_not_found(id);
      run.out << archive.detail_text(*item, archive.get_parts(id)) << '\n';
    }
    return EXIT_OK;
  };
}

Action setup_verify_command(CLI::App& command) {
  auto id_text = std::make_shared<std::string>();
  // ID is not marked as required because --all can stand in for it. The parser refuses the two
  // together, and the lambda has to catch the case where neither is given.
  CLI::Option* id_option =
      command.add_option("ID", *id_text, "The item's id, as `kestrum list` shows it");
  auto all = std::make_shared<bool>(false);
  command
      .add_flag("--all", *all,
                "Verify every item instead of one, one per processor core (at least two) at a "
                "time")
      ->excludes(id_option);
  return [id_text, id_option, all](const Invocation& run) {
    if (*all)
      return run_verify_all(run.open_archive(ArchiveUse::existing), run.out, run.stop);
    if (id_option->count() == 0)
      throw UsageError("verify needs an item id or --all");
    const std::int64_t id = parse_item_id(*id_text);
    const VerifyResult result =
        run.open_archive(ArchiveUse::existing).verify_item(id, {}, run.stop);
    // The digest is printed for a failure too; only the word in front of it and the exit status
    // differ.
    run.out << (result.match ? "PASS " : "FAIL ") << result.digest << '\n';
    return result.match ? EXIT_OK : EXIT_FAILED;
  };
}

Action setup_rebuild_command(CLI::App& command) {
  auto id_text = add_item_operand(command);
  auto output_dir = std::make_shared<std::string>();
  command.add_option("OUTPUT_DIR", *output_dir, "The folder to write the image into")->required();
  return [id_text, output_dir](const Invocation& run) {
    const std::int64_t id = parse_item_id(*id_text);
    const KestrumArchive engine = run.open_archive(ArchiveUse::existing);
    // Any normal return counts as success, so a failed rebuild has to arrive as an exception.
    run.out << engine.rebuild_item(id, *output_dir, {}, run.stop) << '\n';
    return EXIT_OK;
  };
}

Action setup_identify_command(CLI::App& command) {
  auto id_text = std::make_shared<std::string>();
  CLI::Option* id_option =
      command.add_option("ID", *id_text, "The item's id, as `kestrum list` shows it");
  auto all = std::make_shared<bool>(false);
  command.add_flag("--all", *all, "Identify every item instead of one")->excludes(id_option);
  return [id_text, id_option, all](const Invocation& run) {
    if (!*all && id_option->count() == 0)
      throw UsageError("identify needs an item id or --all");
    // With --all the zero is just a filler: the single-item branch, the only user of id, is then
    // skipped.
    const std::int64_t id = *all ? 0 : parse_item_id(*id_text);
    const KestrumArchive engine = run.open_archive(ArchiveUse::existing);
    if (!*all) {
      for (const std::string& line : identity_lines(engine.identify(id)))
        run.out << escape_cell(line) << '\n';
      return EXIT_OK;
    }
    // The callback prints an item as soon as it is reported, and the totals follow when the call
    // returns. One counted error is enough for EXIT_FAILED.
    const IdentifySummary summary = engine.identify_all(
        [&run](const ItemIdentification& item) {
          // An item without an identity counts as failed and shows its error instead: "12 NAME:
          // SYSTEM" becomes "ERROR 12 NAME: REASON". The line is escaped after it is joined, so
          // the name and the error text are both covered.
          const std::string line =
              item.identity
                  ? std::to_string(item.id) + " " + item.name + ": " + system_text(item.identity)
                  : "ERROR " + std::to_string(item.id) + " " + item.name + ": " + item.error;
          run.out << escape_cell(line) << '\n' << std::flush;
        },
        run.stop);
    run.out << summary.items << " items: " << summary.identified << " identified, "
            << summary.errors << " errors\n";
    return summary.errors == 0 ? EXIT_OK : EXIT_FAILED;
  };
}

}  // namespace kestrum::cli
