// `kestrum check`: what the index does not account for, changing nothing.

#include "cli/commands.h"

namespace kestrum::cli {

Action setup_check_command(CLI::App& /*command*/) {
  return [](const Invocation& run) {
    const KestrumArchive engine = run.open_archive(ArchiveUse::read_only);
    const std::vector<Unaccounted> findings = engine.check();
    for (const Unaccounted& finding : findings)
      run.out << describe(finding) << '\n';
    return findings.empty() ? EXIT_OK : EXIT_FAILED;
  };
}

}  // namespace kestrum::cli
