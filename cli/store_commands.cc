// The commands that may create an archive: init, ingest and download.

#include <memory>
#include <optional>
#include <string>

#include "archive/split_size.h"
#include "cli/commands.h"

namespace kestrum::cli {
namespace {

// The operand and the optional --split-mb, --sums and --sha256 of ingest and
// download.
struct StoreOperands {
  std::string source;
  std::string split_text;
  // The parser owns the options; these pointers are kept to ask after parsing whether each was
  // given. They are null until add_store_operands sets them, so split_given and sums_choice must
  // not be called earlier.
  CLI::Option* split = nullptr;
  std::string sums_text;
  CLI::Option* sums = nullptr;
  std::string sha256_text;
  CLI::Option* sha256 = nullptr;

  // Counts the option instead of testing its text, so that leaving out --split-mb differs from
  // giving it an empty value.
  std::optional<std::string> split_given() const {
    return split->count() > 0 ? std::optional(split_text) : std::nullopt;
  }

  // Throws UsageError for a --sha256 that is no digest.
  SumsChoice sums_choice() const {
    // With neither option given, both fields of the choice stay unset.
    SumsChoice choice;
    if (sums->count() > 0)
      choice.sums = sums_text;
    if (sha256->count() > 0) {
      if (!is_sha256_hex(sha256_text))
        throw UsageError("not a SHA-256 digest: " + sha256_text);
      choice.sha256 = sha256_text;
    }
    return choice;
  }
};

std::shared_ptr<StoreOperands> add_store_operands(CLI::App& command, const std::string& name,
                                                  const std::string& description) {
  // Allocated before any option is added, because the parser keeps references to these members.
  // The returned pointer must be held by the command's lambda to keep them alive.
  auto operands = std::make_shared<StoreOperands>();
  command.add_option(name, operands->source, description)->required();
  operands->split = command.add_option("--split-mb", operands->split_text, split_size_help());
  operands->split->type_name("N");
  // The operand's name tells download from ingest. It changes only the placeholder shown in the
  // help for --sums, not how the value is read.
  const std::string sums_kind = name == "URL" ? "URL" : "FILE";
  operands->sums = command.add_option(
      "--sums", operands->sums_text,
      "The published checksum file to check the image against, instead of looking beside it "
      "(not with --sha256)");
  operands->sums->type_name(sums_kind);
  operands->sha256 =
      command.add_option("--sha256", operands->sha256_text,
                         "The image's expected SHA-256, given directly (not with --sums)");
  // The parser refuses --sha256 together with --sums, so sums_choice fills in at most one of them.
  operands->sha256->type_name("HEX")->excludes(operands->sums);
  return operands;
}

}  // namespace

Action setup_init_command(CLI::App& /*command*/) {
  return [](const Invocation& run) {
    // Opening in create mode is the whole job; the base folder is printed as confirmation.
    run.out << run.open_archive(ArchiveUse::create).paths()->base << '\n';
    return EXIT_OK;
  };
}

Action setup_ingest_command(CLI::App& command) {
  auto operands = add_store_operands(command, "FILE", "The ISO image to store");
  return [operands](const Invocation& run) {
    // Both options are interpreted before the archive is opened in create mode, so a rejected
    // value does not leave a new archive behind.
    const std::int64_t split_mb = parse_split_option(operands->split_given());
    const SumsChoice sums = operands->sums_choice();
    const KestrumArchive engine = run.open_archive(ArchiveUse::create);
    run.out << engine.ingest_file(operands->source, std::nullopt, split_mb, {}, sums, run.stop)
            << '\n';
    return EXIT_OK;
  };
}

Action setup_download_command(CLI::App& command) {
  auto operands = add_store_operands(command, "URL", "The http, https or ftp address");
  return [operands](const Invocation& run) {
    // The same order as in ingest: bad options end the command before an archive is created or a
    // download begins. The address itself is not examined here but handed to the engine as typed.
    const std::int64_t split_mb = parse_split_option(operands->split_given());
    const SumsChoice sums = operands->sums_choice();
    const KestrumArchive engine = run.open_archive(ArchiveUse::create);
    run.out << engine.download_and_ingest(operands->source, split_mb, {}, sums, run.stop) << '\n';
    return EXIT_OK;
  };
}

}  // namespace kestrum::cli
