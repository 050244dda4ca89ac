#include "cli/kestrum_cli.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/constants.h"
#include "archive/errors.h"
#include "archive/layout.h"
#include "archive/root_text.h"
#include "archive/split_size.h"
#include "cli/manage_commands.h"
#include "engine/activity_log.h"
#include "engine/item_details.h"
#include "engine/item_state_lines.h"
#include "engine/kestrum_engine.h"
#include "index/kestrum_db.h"

namespace kestrum {
namespace {

constexpr std::string_view USAGE =
    "Usage:\n"
    "  kestrum [--root DIR] init\n"
    "  kestrum [--root DIR] ingest FILE [--split-mb N]\n"
    "  kestrum [--root DIR] download URL [--split-mb N]\n"
    "  kestrum [--root DIR] list\n"
    "  kestrum [--root DIR] show ID\n"
    "  kestrum [--root DIR] verify ID\n"
    "  kestrum [--root DIR] rebuild ID OUTPUT_DIR\n"
    "  kestrum [--root DIR] verify --all\n"
    "  kestrum [--root DIR] remove ID\n"
    "  kestrum [--root DIR] import FOLDER [--split-mb N]\n"
    "  kestrum [--root DIR] recover\n"
    "\n"
    "DIR is the archive root (default: the folder Quillfen in your home directory).\n"
    "N is the part size in MB for images too large for FAT32 (default 2000, at least 100).\n";

// A command line that names no valid operation; exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  bool help = false;
  std::optional<std::string> root;
  std::string command;
  std::vector<std::string> operands;
  std::optional<std::string> split_text;
  bool all = false;  // verify --all
};

struct CommandShape {
  std::string_view name;
  std::size_t operands;
  bool takes_split;
};

constexpr CommandShape COMMANDS[] = {
    {"init", 0, false},  {"ingest", 1, true},   {"download", 1, true}, {"list", 0, false},
    {"show", 1, false},  {"verify", 1, false},  {"rebuild", 2, false}, {"remove", 1, false},
    {"import", 1, true}, {"recover", 0, false},
};

const CommandShape* find_command(std::string_view name) {
  for (const CommandShape& shape : COMMANDS) {
    if (shape.name == name) {
      return &shape;
    }
  }
  return nullptr;
}

bool is_option(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && word[1] == '-';
}

CommandLine parse_command_line(const std::vector<std::string>& words) {
  CommandLine line;
  std::size_t i = 0;
  for (; i < words.size() && (is_option(words[i]) || words[i] == "-h"); ++i) {
    const std::string& word = words[i];
    if (word == "--help" || word == "-h") {
      line.help = true;
      return line;
    }
    if (word != "--root") {
      throw UsageError("unknown option: " + word);
    }
    if (line.root) {
      throw UsageError("--root given twice");
    }
    if (i + 1 == words.size()) {
      throw UsageError("--root needs a directory");
    }
    line.root = words[++i];
  }
  if (i == words.size()) {
    throw UsageError("missing command");
  }
  line.command = words[i++];
  const CommandShape* shape = find_command(line.command);
  if (shape == nullptr) {
    throw UsageError("unknown command: " + line.command);
  }

  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!is_option(word)) {
      line.operands.push_back(word);
      continue;
    }
    if (word == "--all" && line.command == "verify" && !line.all) {
      line.all = true;
      continue;
    }
    if (word != "--split-mb" || !shape->takes_split) {
      throw UsageError("unknown option for " + line.command + ": " + word);
    }
    if (line.split_text) {
      throw UsageError("--split-mb given twice");
    }
    if (i + 1 == words.size()) {
      throw UsageError("--split-mb needs a number");
    }
    line.split_text = words[++i];
  }
  if (line.operands.size() != shape->operands - (line.all ? 1 : 0)) {
    throw UsageError("wrong number of arguments for " + line.command);
  }
  return line;
}

std::int64_t parse_item_id(const std::string& text) {
  std::int64_t id = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, id);
  if (text.empty() || error != std::errc() || stop != end) {
    throw UsageError("not an item id: " + text);
  }
  return id;
}

// Everything a command needs once the command line is known to be sound, so
// that a usage error leaves the file system untouched.
struct Request {
  CommandLine line;
  std::int64_t split_mb = DEFAULT_SPLIT_MB;
  std::int64_t item_id = 0;
};

Request check_command_line(const std::vector<std::string>& words) {
  Request request{parse_command_line(words)};
  const CommandLine& line = request.line;
  if (line.help) {
    return request;
  }
  if (line.split_text) {
    try {
      request.split_mb = parse_split_mb(*line.split_text);
    } catch (const KestrumError& refusal) {
      throw UsageError(refusal.what());
    }
  }
  if (line.command == "show" || (line.command == "verify" && !line.all) ||
      line.command == "rebuild" || line.command == "remove") {
    request.item_id = parse_item_id(line.operands[0]);
  }
  return request;
}

// Opens the archive as the window does: layout folders created, index opened
// (tables created when missing), and an engine whose activity messages go to
// standard error and the archive's log file.
KestrumEngine open_archive(const std::optional<std::string>& root_text, std::ostream& err) {
  const std::string root = root_text ? expand_root_text(*root_text) : default_root_text();
  auto paths = std::make_shared<const KestrumPaths>(root);
  paths->ensure();
  auto db = std::make_shared<const KestrumDB>(paths->db);
  Logger logger = [log_path = paths->log, &err](const std::string& message) {
    err << message << '\n' << std::flush;
    append_log_entry(log_path, message);
  };
  return KestrumEngine(paths, db, std::move(logger));
}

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

int execute(const Request& request, std::ostream& out, std::ostream& err) {
  const CommandLine& line = request.line;
  if (line.command == "recover") {
    // The index may be damaged: the command opens it only once it is sound.
    return run_recover_command(line.root ? expand_root_text(*line.root) : default_root_text(), out,
                               err);
  }
  const KestrumEngine engine = open_archive(line.root, err);
  const std::string& command = line.command;

  if (command == "init") {
    out << engine.paths->base << '\n';
  } else if (command == "ingest") {
    out << engine.ingest_file(line.operands[0], std::nullopt, request.split_mb) << '\n';
  } else if (command == "download") {
    out << engine.download_and_ingest(line.operands[0], request.split_mb) << '\n';
  } else if (command == "list") {
    write_tab_separated(out, LIST_HEADINGS);
    for (const ListRow& row : engine.db->list_items()) {
      write_tab_separated(out, list_row_cells(row));
    }
  } else if (command == "show") {
    const std::optional<ItemRow> item = engine.db->get_item(request.item_id);
    if (!item) {
      throw KestrumError("Kestrum item not found");
    }
    const std::vector<PartRow> parts = engine.db->get_parts(request.item_id);
    out << with_lines(item_detail_text(*item, parts),
                      read_item_state_lines(*engine.db, *item, parts))
        << '\n';
  } else if (command == "verify" && line.all) {
    return run_verify_all_command(engine, out);
  } else if (command == "verify") {
    const VerifyResult result = engine.verify_item(request.item_id);
    out << (result.match ? "PASS " : "FAIL ") << result.digest << '\n';
    if (!result.match) {
      return EXIT_FAILED;
    }
  } else if (command == "rebuild") {
    out << engine.rebuild_item(request.item_id, line.operands[1]) << '\n';
  } else if (command == "remove") {
    return run_remove_command(engine, request.item_id, out);
  } else if (command == "import") {
    return run_import_command(engine, line.operands[0], request.split_mb, out);
  }
  return EXIT_OK;
}

}  // namespace

int run_kestrum(int argc, char** argv, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  Request request;
  try {
    request = check_command_line(words);
  } catch (const UsageError& error) {
    err << "kestrum: " << error.what() << '\n' << USAGE << std::flush;
    return EXIT_USAGE;
  }
  if (request.line.help) {
    out << USAGE << std::flush;
    return out ? EXIT_OK : EXIT_FAILED;
  }

  int status = EXIT_OK;
  try {
    status = execute(request, out, err);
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
