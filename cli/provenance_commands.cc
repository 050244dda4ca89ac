// The commands about images' origins: prove, and keys with its actions add,
// list and remove.

#include <memory>
#include <ostream>
#include <string>

#include "cli/commands.h"
#include "engine/kestrum_archive.h"

namespace kestrum::cli {
namespace {

// Passes requests about keys and proofs to the archive and prints what comes back. Keys that are
// added, listed or removed share one line format, in which the user id and the space before it
// appear only when there is one. keys builds its subcommands itself, and its single lambda asks
// the parser which of them was used, while prove turns its yes-or-no result into the exit status.
void print_key(std::ostream& out, const KeyInfo& key) {
  out << key.fingerprint;
  if (!key.user_id.empty())
    out << ' ' << key.user_id;
  out << '\n';
}

}  // namespace

Action setup_prove_command(CLI::App& command) {
  auto id_text = std::make_shared<std::string>();
  command.add_option("ID", *id_text, "The item's id, as `kestrum list` shows it")->required();
  return [id_text](const Invocation& run) {
    const std::int64_t id = parse_item_id(*id_text);
    const ProveResult result = run.open_archive(ArchiveUse::existing).prove(id);
    run.out << result.line << '\n';
    return result.proven ? EXIT_OK : EXIT_FAILED;
  };
}

Action setup_keys_command(CLI::App& command) {
  // Exactly one subcommand must be given, which is why the final else in the lambda can only mean
  // remove.
  command.require_subcommand(1);
  CLI::App* add = command.add_subcommand(
      "add", "Add the public keys in an armored or binary key file; print each one");
  CLI::App* list = command.add_subcommand("list", "Print each key's fingerprint and user id");
  CLI::App* remove = command.add_subcommand("remove", "Remove the key with this fingerprint");
  // FILE and FINGERPRINT can share one text because only one of the two subcommands is parsed in a
  // run.
  auto operand = std::make_shared<std::string>();
  add->add_option("FILE", *operand, "The public key file")->required();
  remove->add_option("FINGERPRINT", *operand, "The key's full fingerprint")->required();
  return [add, list, operand](const Invocation& run) {
    if (add->parsed()) {
      // Key files are small; the limit keeps a wrong argument from being read whole.
      const std::string key_data = read_small_file(*operand);
      const KestrumArchive engine = run.open_archive(ArchiveUse::create);
      for (const KeyInfo& key : engine.add_keys(key_data, *operand))
        print_key(run.out, key);
    } else if (list->parsed()) {
      for (const KeyInfo& key : run.open_archive(ArchiveUse::existing).keys())
        print_key(run.out, key);
    } else {
      // The removed key is returned by the engine, so its user id can still be printed after it
      // has left the keyring.
      const KeyInfo removed = run.open_archive(ArchiveUse::existing).remove_key(*operand);
      run.out << "Removed ";
      print_key(run.out, removed);
    }
    return EXIT_OK;
  };
}

}  // namespace kestrum::cli
