#include "cli/manage_commands.h"

#include "archive/layout.h"
#include "cli/kestrum_cli.h"
#include "engine/activity_log.h"
#include "engine/import_folder.h"
#include "engine/recover_index.h"
#include "engine/remove_item.h"
#include "engine/verify_all.h"

namespace kestrum {

int run_remove_command(const KestrumEngine& engine, std::int64_t item_id, std::ostream& out) {
  const std::string name = remove_item(engine, item_id);
  out << "Removed " << name << '\n';
  return EXIT_OK;
}

int run_verify_all_command(const KestrumEngine& engine, std::ostream& out) {
  const VerifyAllSummary summary = verify_all(engine, [&out](const ItemVerification& item) {
    out << verification_line(item) << '\n' << std::flush;
  });
  out << verify_all_summary_line(summary) << '\n';
  return summary.all_passed() ? EXIT_OK : EXIT_FAILED;
}

int run_import_command(const KestrumEngine& engine, const std::string& dir, std::int64_t split_mb,
                       std::ostream& out) {
  const ImportSummary summary =
      import_folder(engine, dir, split_mb, [&out](const ImportedFile& file) {
        out << imported_file_line(file) << '\n' << std::flush;
      });
  out << import_summary_line(summary) << '\n';
  return summary.failed == 0 ? EXIT_OK : EXIT_FAILED;
}

int run_recover_command(const std::string& root, std::ostream& out, std::ostream& err) {
  const KestrumPaths paths(root);
  paths.ensure();
  const Logger logger = [&paths, &err](const std::string& message) {
    err << message << '\n' << std::flush;
    append_log_entry(paths.log, message);
  };
  const RecoverSummary summary = recover_index(paths, logger, [&out](const RecoveredItem& item) {
    out << recovered_item_line(item) << '\n' << std::flush;
  });
  out << recover_summary_line(summary) << '\n';
  return EXIT_OK;
}

}  // namespace kestrum
