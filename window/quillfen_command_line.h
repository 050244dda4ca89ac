#pragma once

#include <QStringList>
#include <optional>
#include <ostream>

namespace kestrum::window {

// What the program's command line asks for.
struct QuillfenCommandLine {
  // The files to offer for ingest, made absolute from the working folder.
  QStringList files;
  // Set when the program is to end at once with this status: after --help or
  // --version (0, the answer on `out`) or a wrong command line (2, one line
  // and a hint on `err`).
  std::optional<int> exit_status;
};

// Reads `quillfen [--help] [--version] [FILE...]` from `argv`. Needs no
// display and creates no application object, so the answers come without a
// window; Qt's own options (-platform and the like) are not taken, its
// environment variables are. Call from the main thread before run_quillfen.
QuillfenCommandLine read_quillfen_command_line(int argc, char** argv, std::ostream& out,
                                               std::ostream& err);

}  // namespace kestrum::window
