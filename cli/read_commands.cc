// The commands that work on an archive that already exists: list, show,
// verify and rebuild. None of them creates an archive.

#include <memory>
#include <string>

#include "archive/errors.h"
#include "cli/commands.h"
#include "engine/item_details.h"

namespace kestrum::cli {
namespace {

template <typename Cells>
void write_tab_separated(std::ostream& out, const Cells& cells) {
  bool first = true;
  for (const std::string& cell : cells) {
    if (!first) {
      out << '\t';
    }
    out << cell;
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

}  // namespace

Action setup_list_command(CLI::App& /*command*/) {
  return [](const Invocation& run) {
    const KestrumEngine engine = run.open_archive(ArchiveUse::existing);
    write_tab_separated(run.out, LIST_HEADINGS);
    for (const ListRow& row : engine.db->list_items()) {
      write_tab_separated(run.out, list_row_cells(row));
    }
    return EXIT_OK;
  };
}

Action setup_show_command(CLI::App& command) {
  auto id_text = add_item_operand(command);
  return [id_text](const Invocation& run) {
    const std::int64_t id = parse_item_id(*id_text);
    const KestrumEngine engine = run.open_archive(ArchiveUse::existing);
    const std::optional<ItemRow> item = engine.db->get_item(id);
    if (!item) {
      throw KestrumError("Kestrum item not found");
    }
    run.out << item_detail_text(*item, engine.db->get_parts(id)) << '\n';
    return EXIT_OK;
  };
}

Action setup_verify_command(CLI::App& command) {
  auto id_text = add_item_operand(command);
  return [id_text](const Invocation& run) {
    const std::int64_t id = parse_item_id(*id_text);
    const VerifyResult result = run.open_archive(ArchiveUse::existing)
                                    .verify_item(id, stoppable({}, run.stop.stop_token()));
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
    const KestrumEngine engine = run.open_archive(ArchiveUse::existing);
    run.out << engine.rebuild_item(id, *output_dir, stoppable({}, run.stop.stop_token())) << '\n';
    return EXIT_OK;
  };
}

}  // namespace kestrum::cli
