#include "cli/kestrum_cli.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "archive/constants.h"
#include "archive/errors.h"
#include "cli/commands.h"
#include "cli/help_formatter.h"
#include "cli/item_json.h"
#include "cli/manage_commands.h"

namespace kestrum {
namespace {

// Every command, in the order the help lists them. A new command is one setup
// function in cli/commands.h and one line here.
constexpr cli::CommandRegistration COMMANDS[] = {
    {"init", "Create the archive folders and index, and print the root", cli::setup_init_command},
    {"ingest", "Store a local ISO image and print its id", cli::setup_ingest_command},
    {"download", "Download an ISO image, store it and print its id", cli::setup_download_command},
    {"list", "List the stored items as tab-separated rows under a heading",
     cli::setup_list_command},
    {"show", "Print the details of one item", cli::setup_show_command},
    {"verify", "Hash an item's stored bytes and compare them with its digest",
     cli::setup_verify_command},
    {"rebuild", "Write an item's image into a folder and print its path",
     cli::setup_rebuild_command},
    {"remove", "Delete an item's stored files and its index rows", cli::setup_remove_command},
    {"import", "Store every .iso file below a folder, skipping known content",
     cli::setup_import_command},
    {"recover", "Rebuild the index from the stored files", cli::setup_recover_command},
    {"prove", "Check an item against its kept, signed published checksum, offline",
     cli::setup_prove_command},
    {"keys", "Add, list or remove the OpenPGP keys whose signatures count",
     cli::setup_keys_command},
    {"check", "List what the index does not account for; changes nothing",
     cli::setup_check_command},
    {"drives", "List the drives an image may be written to, or check which image one holds",
     cli::setup_drives_command},
    {"write", "Write an item's image onto USB sticks or SD cards and read each back",
     cli::setup_write_command},
    {"media", "Register USB media, copy images onto them and scan what they hold",
     cli::setup_media_command},
    {"where", "List the media that hold an item's image, from the index alone",
     cli::setup_where_command},
    {"identify", "Read again which system an image holds and how it starts",
     cli::setup_identify_command},
    {"boot", "Start an item's image in a throw-away virtual machine", cli::setup_boot_command},
    {"watch", "Follow publishers' release folders and fetch each new image with proof",
     cli::setup_watch_command},
};

// The manual page names the same commands in the same two groups; a test
// compares them.
constexpr const char* FOOTER =
    "--root DIR, before or after the command, names the archive root\n"
    "(default: the folder Quillfen in your home directory).\n"
    "list, show, verify, rebuild, remove, check, prove, keys list, keys remove,\n"
    "write, drives check, media, where, identify, boot and watch need an existing\n"
    "archive; init, ingest, download, import, recover and keys add create one when\n"
    "it is missing; help and drives need no archive.\n"
    "Exit status: 0 success, 1 failure, verify or read-back mismatch or check\n"
    "finding, 2 usage error, 130 or 143 cancelled by SIGINT or SIGTERM.";

constexpr const char* USAGE_HINT = "Run 'kestrum --help' for usage.";

// The parsed application: the options every command shares, and each
// subcommand with its action.
struct Parser {
  CLI::App app{"Keeps an archive of ISO disc images under one root folder.", "kestrum"};
  std::string root_text;
  CLI::Option* root = nullptr;
  std::vector<std::pair<CLI::App*, cli::Action>> commands;
  // `help [COMMAND...]`, answered here rather than by an action: it reads
  // the other commands' help.
  CLI::App* help = nullptr;
  std::vector<std::string> help_words;

  Parser() {
    // Set first: every subcommand takes the formatter its parent has.
    app.formatter(std::make_shared<cli::HelpFormatter>());
    app.set_version_flag("--version", "kestrum " + std::string(APP_VERSION),
                         "Print the version and exit");
    root = app.add_option("--root", root_text, "The archive root")->type_name("DIR");
    app.require_subcommand(1);
    // --root and --help are taken after the command as well as before it.
    app.fallthrough();
    app.footer(FOOTER);
    for (const cli::CommandRegistration& registration : COMMANDS) {
      CLI::App* command = app.add_subcommand(registration.name, registration.description);
      commands.emplace_back(command, registration.setup(*command));
    }
    help = app.add_subcommand("help", "Print the help of kestrum, or of the command named");
    help->add_option("COMMAND", help_words, "The command, such as verify or keys add");
  }

  // The chosen command's action; parse() must have succeeded.
  const cli::Action& chosen() const {
    for (const auto& [command, action] : commands) {
      if (command->parsed()) {
        return action;
      }
    }
    throw std::logic_error("no command was parsed");
  }

  // The help of `kestrum help WORDS...`: of the command the words name, else
  // of kestrum itself. Throws UsageError for words that name no command.
  std::string help_for(const std::vector<std::string>& words) const {
    const CLI::App* command = &app;
    std::string prefix;
    for (const std::string& word : words) {
      const CLI::App* found = nullptr;
      for (const CLI::App* sub : command->get_subcommands({})) {
        if (sub->get_name() == word)
          found = sub;
      }
      if (!found)
        throw cli::UsageError("unknown command: " + (prefix.empty() ? "" : prefix + " ") + word);
      prefix += (prefix.empty() ? "" : " ") + word;
      command = found;
    }
    // Not app.help(), which would describe the parsed `help` command itself.
    if (command == &app)
      return app.get_formatter()->make_help(&app, "kestrum", CLI::AppFormatMode::Normal);
    const std::string::size_type last_space = prefix.rfind(' ');
    return command->help(
        last_space == std::string::npos ? "kestrum" : "kestrum " + prefix.substr(0, last_space));
  }

  // The message for a failed parse: a first word that names no command is
  // called that rather than "a subcommand is required".
  std::string message_for(const CLI::ParseError& error) const {
    const std::vector<std::string> left = app.remaining();
    if (app.get_subcommands().empty() && !left.empty()) {
      return (left.front().starts_with('-') ? "unknown option: " : "unknown command: ") +
             left.front();
    }
    return error.what();
  }
};

// One line that says what is wrong (an operand typed with a line break
// stays on it), then where the usage is, as other commands do.
int usage_error(const std::string& message, std::ostream& err) {
  err << "kestrum: " << cli::escape_cell(message) << '\n' << USAGE_HINT << '\n' << std::flush;
  return EXIT_USAGE;
}

}  // namespace

int run_kestrum(int argc, char** argv, std::ostream& out, std::ostream& err, CancelToken stop,
                DriveAccess drives) {
  Parser parser;
  try {
    parser.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The help of the innermost command given, else of kestrum itself.
    out << parser.app.help() << std::flush;
    return out ? EXIT_OK : EXIT_FAILED;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n' << std::flush;
    return out ? EXIT_OK : EXIT_FAILED;
  } catch (const CLI::ParseError& error) {
    return usage_error(parser.message_for(error), err);
  }
  if (parser.help->parsed()) {
    try {
      out << parser.help_for(parser.help_words) << std::flush;
    } catch (const cli::UsageError& error) {
      return usage_error(error.what(), err);
    }
    return out ? EXIT_OK : EXIT_FAILED;
  }

  const cli::Invocation invocation{
      parser.root->count() > 0 ? std::optional(parser.root_text) : std::nullopt, out, err,
      std::move(stop), std::move(drives)};
  int status = EXIT_OK;
  try {
    status = parser.chosen()(invocation);
  } catch (const cli::UsageError& error) {
    return usage_error(error.what(), err);
  } catch (const KestrumCancelled& cancelled) {
    out << std::flush;
    err << "kestrum: " << cancelled.what() << '\n' << std::flush;
    return EXIT_CANCELLED;
  } catch (const std::exception& error) {
    out << std::flush;
    err << "kestrum: " << error.what() << '\n' << std::flush;
    return EXIT_FAILED;
  }
  // A result that could not be written (a full disk, a closed pipe) is a
  // failure even though the operation itself succeeded.
  if (!(out << std::flush)) {
    err << "kestrum: cannot write the result to standard output\n" << std::flush;
    return EXIT_FAILED;
  }
  return status;
}

}  // namespace kestrum
