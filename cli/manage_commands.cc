/*
 * Builds the actions behind three archive commands and the shared body of a verification over all
 * items. Each setup function only declares operands on its CLI11 command and returns a lambda,
 * which does the work once parsing is over. Results are written one line per item through
 * callbacks, with a summary last. Removal and import go through an opened archive, while recovery
 * works on the paths directly.
 */
#include "cli/manage_commands.h"

#include <memory>
#include <optional>
#include <string>

#include "archive/layout.h"
#include "archive/split_size.h"
#include "cli/item_json.h"
#include "engine/kestrum_archive.h"

namespace kestrum::cli {

Action setup_remove_command(CLI::App& command) {
  // CLI11 fills this string during parsing, after this function has returned, so the action shares
  // ownership to keep it alive.
  auto id_text = std::make_shared<std::string>();
  command.add_option("ID", *id_text, "The item's id, as `kestrum list` shows it")->required();
  return [id_text](const Invocation& run) {
    const std::int64_t id = parse_item_id(*id_text);
    const std::string name = run.open_archive(ArchiveUse::existing).remove_item(id, run.stop);
    run.out << "Removed " << name << '\n';
    return EXIT_OK;
  };
}

Action setup_import_command(CLI::App& command) {
  struct Operands {
    std::string folder;
    std::string split_text;
    CLI::Option* split = nullptr;
  };
  auto operands = std::make_shared<Operands>();
  command.add_option("FOLDER", operands->folder, "The folder whose .iso files to store")
      ->required();
  operands->split = command.add_option("--split-mb", operands->split_text, split_size_help());
  operands->split->type_name("N");
  return [operands](const Invocation& run) {
    // The count tells an omitted option (nullopt) from one given an empty text. Parsing comes
    // before the open, which may create an archive.
    const std::int64_t split_mb = parse_split_option(
        operands->split->count() > 0 ? std::optional(operands->split_text) : std::nullopt);
    const KestrumArchive engine = run.open_archive(ArchiveUse::create);
    // A file name may hold any byte: escaped, each file stays one line.
    const ImportSummary summary = engine.import_folder(
        operands->folder, split_mb,
        [&run](const ImportedFile& file) {
          run.out << escape_cell(imported_file_line(file)) << '\n' << std::flush;
        },
        {}, run.stop);
    run.out << import_summary_line(summary) << '\n';
    return summary.failed == 0 ? EXIT_OK : EXIT_FAILED;
  };
}

Action setup_recover_command(CLI::App& /*command*/) {
  return [](const Invocation& run) {
    // The index may be damaged: it is opened only once it is sound or set aside.
    const KestrumPaths paths(run.root());
    paths.ensure();
    // Captures by reference are enough, as `paths` and `run` outlive the recover_index call below.
    // Messages go to `err`, keeping `out` to item lines and the summary.
    const Logger logger = [&paths, &run](const std::string& message) {
      run.err << message << '\n' << std::flush;
      append_log_entry(paths.log, message);
    };
    const RecoverSummary summary = recover_index(
        paths, logger,
        [&run](const RecoveredItem& item) {
          run.out << recovered_item_line(item) << '\n' << std::flush;
        },
        run.stop);
    run.out << recover_summary_line(summary) << '\n';
    // Whatever the summary counts, the status is 0; only an exception changes that.
    return EXIT_OK;
  };
}

int run_verify_all(const KestrumArchive& engine, std::ostream& out, const CancelToken& stop) {
  const VerifyAllSummary summary = engine.verify_all(
      [&out](const ItemVerification& item) {
        // Flushed per item, so finished lines are already out if a stop throws past the summary.
        out << verification_line(item) << '\n' << std::flush;
      },
      {}, stop);
  out << verify_all_summary_line(summary) << '\n';
  return summary.all_passed() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace kestrum::cli
