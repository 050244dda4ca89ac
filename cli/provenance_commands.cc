#include "cli/provenance_commands.h"

#include <ostream>
#include <string>
#include <vector>

#include "cli/kestrum_cli.h"
#include "engine/provenance.h"
#include "engine/signature_check.h"
#include "engine/sums_search.h"

namespace kestrum {
namespace {

void print_key(std::ostream& out, const KeyInfo& key) {
  out << key.fingerprint;
  if (!key.user_id.empty())
    out << ' ' << key.user_id;
  out << '\n';
}

}  // namespace

std::string keys_operands_problem(const std::vector<std::string>& operands) {
  if (operands.empty())
    return "keys needs add, list or remove";
  const std::string& action = operands[0];
  if (action == "list")
    return operands.size() == 1 ? "" : "keys list takes no arguments";
  if (action == "add")
    return operands.size() == 2 ? "" : "keys add needs one key file";
  if (action == "remove")
    return operands.size() == 2 ? "" : "keys remove needs one fingerprint";
  return "unknown keys action: " + action;
}

int run_keys_command(const KestrumPaths& paths, const std::vector<std::string>& operands,
                     std::ostream& out) {
  const Keyring keyring(keyring_home(paths));
  const std::string& action = operands[0];
  if (action == "add") {
    // Key files are small; the limit keeps a wrong argument from being read whole.
    for (const KeyInfo& key : keyring.add(read_small_file(operands[1]), operands[1]))
      print_key(out, key);
  } else if (action == "list") {
    for (const KeyInfo& key : keyring.list())
      print_key(out, key);
  } else if (action == "remove") {
    const KeyInfo removed = keyring.remove(operands[1]);
    out << "Removed ";
    print_key(out, removed);
  }
  return EXIT_OK;
}

int run_prove_command(const KestrumEngine& engine, std::int64_t item_id, std::ostream& out) {
  const ProveResult result = prove_item(engine, item_id);
  out << result.line << '\n';
  return result.proven ? EXIT_OK : EXIT_FAILED;
}

}  // namespace kestrum
