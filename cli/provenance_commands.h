#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "engine/kestrum_engine.h"

namespace kestrum {

// The problem with the operands of `keys` ("keys needs add, list or
// remove", ...), or an empty text when they are sound.
std::string keys_operands_problem(const std::vector<std::string>& operands);

// `kestrum keys add FILE | list | remove FINGERPRINT` on the archive's
// keyring: add and list print one "{fingerprint} {user id}" line per key,
// remove prints "Removed {fingerprint} {user id}". Operands must have passed
// keys_operands_problem. Returns the exit status; throws KestrumError.
int run_keys_command(const KestrumPaths& paths, const std::vector<std::string>& operands,
                     std::ostream& out);

// `kestrum prove ID`: prints the PROVEN or UNPROVEN line and returns 0 when
// proven, 1 when not. Throws KestrumError ("Kestrum item not found").
int run_prove_command(const KestrumEngine& engine, std::int64_t item_id, std::ostream& out);

}  // namespace kestrum
