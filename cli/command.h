#pragma once

#include <CLI/App.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/kestrum_cli.h"
#include "engine/kestrum_archive.h"

namespace kestrum::cli {

// A command line that names no valid operation; `kestrum` exits with 2 and
// leaves the file system untouched.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a command works with once the whole command line has been parsed.
struct Invocation {
  std::optional<std::string> root_text;  // --root as typed, when given
  std::ostream& out;
  std::ostream& err;
  CancelToken stop;  // asks a long operation to stop
  DriveAccess drives;

  // The absolute root the command works on: --root with "~" expanded and a
  // relative text taken from the working folder, else the default root.
  // Throws KestrumError when "~{user}" names no user.
  std::string root() const;

  // The archive at root(), opened as KestrumArchive::open does, logging
  // to `err` and the archive's log file. ArchiveUse::create makes the
  // folders and index when missing; ArchiveUse::existing and read_only throw
  // KestrumError("No archive at {root}") when the root holds no index, before
  // creating anything. ArchiveUse::create also removes the leftovers of
  // interrupted work in tmp.
  KestrumArchive open_archive(ArchiveUse use) const;
};

// The action of the chosen command: runs it and returns the exit status.
// Throws UsageError for an operand it cannot read (before touching the
// archive), or the failure of the operation.
using Action = std::function<int(const Invocation&)>;

// Gives the subcommand `command` its operands and options. The returned action
// reads the values CLI11 parsed into, so it may only run after the parse has
// succeeded and this subcommand was the one given.
using CommandSetup = Action (*)(CLI::App& command);

// One line of kestrum's command table.
struct CommandRegistration {
  const char* name;
  const char* description;
  CommandSetup setup;
};

// Gives `command` one subcommand per row of `table` and returns the action
// that runs the one given; without one, the parse fails (CLI11 says so) and
// the action throws UsageError(`missing`).
Action setup_subcommands(CLI::App& command, const std::vector<CommandRegistration>& table,
                         const std::string& missing);

// Reads an item id operand; throws UsageError("not an item id: {text}").
std::int64_t parse_item_id(const std::string& text);

// Reads a --split-mb value; throws UsageError with the split-size refusal.
std::int64_t parse_split_option(const std::optional<std::string>& text);

}  // namespace kestrum::cli
