/*
 * Holds what the commands share: finding and opening the archive, choosing the subcommand that was
 * given, and reading operands. setup_subcommands runs before the parse and collects an action per
 * row; the action it returns runs after the parse and passes the Invocation on to the chosen one.
 */
#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "archive/errors.h"
#include "archive/layout.h"
#include "archive/path_text.h"
#include "archive/root_text.h"
#include "archive/split_size.h"
#include "cli/command.h"
#include "engine/kestrum_archive.h"

namespace kestrum::cli {

std::string Invocation::root() const {
  return absolute_root_text(root_text ? *root_text : default_root_text());
}

KestrumArchive Invocation::open_archive(ArchiveUse use) const {
  const auto logger_for = [&err = err](const KestrumPaths& paths) -> Logger {
    // Operations over many items log from several threads: one line at a time.
    auto one_at_a_time = std::make_shared<std::mutex>();
    return [log_path = paths.log, &err, one_at_a_time](const std::string& message) {
      const std::lock_guard lock(*one_at_a_time);
      err << message << '\n' << std::flush;
      append_log_entry(log_path, message);
    };
  };
  EngineOptions options;
  options.drives = drives.drives;
  return *KestrumArchive::open(root(), use, logger_for, {}, std::move(options));
}

Action setup_subcommands(CLI::App& command, const std::vector<CommandRegistration>& table,
                         const std::string& missing) {
  auto actions = std::make_shared<std::vector<std::pair<CLI::App*, Action>>>();
  for (const CommandRegistration& row : table) {
    CLI::App* sub = command.add_subcommand(row.name, row.description);
    actions->emplace_back(sub, row.setup(*sub));
  }
  command.require_subcommand(1);
  return [actions, missing](const Invocation& run) {
    for (const auto& [sub, action] : *actions)
      if (sub->parsed())
        return action(run);
    throw UsageError(missing);
  };
}

std::int64_t parse_item_id(const std::string& text) {
  std::int64_t id = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, id);
  // from_chars stops at the first character that does not fit, so "12x" leaves `stop` before the
  // end and is refused; a number too large for 64 bits sets `error`. A leading minus is accepted.
  if (text.empty() || error != std::errc() || stop != end) {
    throw UsageError("not an item id: " + text);
  }
  return id;
}

std::int64_t parse_split_option(const std::optional<std::string>& text) {
  if (!text) {
    return DEFAULT_SPLIT_MB;
  }
  try {
    return parse_split_mb(*text);
  } catch (const KestrumError& refusal) {
    // Rethrown as a UsageError so that a bad value counts as a wrong command line, not a failed
    // operation.
    throw UsageError(refusal.what());
  }
}

}  // namespace kestrum::cli
